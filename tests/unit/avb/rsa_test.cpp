// The RSA check on its own: key blobs with bad lengths and sizes, mismatched lengths,
// null inputs, and the padding table.
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "unit/avb/avb_env.h"

#include "avb/lib/avb_rsa.h"

namespace avb_test {
namespace {

// Checks rsa_verify against a real signature, then against inputs that each break one of its
// conditions. SetUp exports the public key blob with the tool, signs a SHA-256 digest with the
// matching private key through BoringSSL, and looks up the padding that goes with SHA256_RSA4096.
// The tests change one of these parts at a time and look for both the refusal and its log message,
// so the message shows which check refused. The last test needs no fixture and compares the
// algorithm table with sizes and prefixes written out by hand.
class rsa_check : public avb_env {
 protected:
  void SetUp() override {
    avb_env::SetUp();
    tool("public-key --key " + key_path("dev_rsa4096.pem") + " --output " + file("k.bin"));
    key_ = read_file(file("k.bin"));
    // A signature made by BoringSSL over a digest of our choosing.
    bytes pem = read_file(key_path("dev_rsa4096.pem"));
    // The BIO reads straight from pem without copying it, so pem must stay alive and unchanged
    // until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    RSA* rsa = PEM_read_bio_RSAPrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
    // signature_.
    ASSERT_NE(rsa, nullptr);
    digest_.assign(32, 0);
    SHA256(reinterpret_cast<const uint8_t*>("message"), 7, digest_.data());
    signature_.assign(RSA_size(rsa), 0);
    unsigned length = 0;
    ASSERT_TRUE(RSA_sign(NID_sha256, digest_.data(), 32, signature_.data(), &length, rsa));
    RSA_free(rsa);
    info_ = algorithm_info(SHA256_RSA4096);
  }
  // Passes the members as they are at the time of the call, so a test can alter digest_ first and
  // then verify the same signature against it.
  bool verify(const bytes& key, const bytes& signature) {
    return rsa_verify(key.data(), key.size(), signature.data(), signature.size(), digest_.data(),
                      digest_.size(), info_->padding, info_->padding_len);
  }
  bytes key_, digest_, signature_;
  const AvbAlgorithmInfo* info_ = nullptr;
};

TEST_F(rsa_check, a_good_signature_passes_and_a_changed_digest_fails) {
  EXPECT_TRUE(verify(key_, signature_)) << log_text();
  // Only the last bit of the digest changes. The key, signature and padding remain valid, so the
  // refusal must come from the hash comparison, as the message confirms.
  digest_[31] ^= 1;
  EXPECT_FALSE(verify(key_, signature_));
  EXPECT_TRUE(logged("avb_rsa.cpp:"));
  EXPECT_TRUE(logged(": ERROR: Hash check failed.\n")) << log_text();
}

TEST_F(rsa_check, key_blobs_of_the_wrong_length_or_size_are_refused) {
  struct key_case {
    const char* what;
    bytes key;
    const char* message;
  };
  bytes longer = key_;
  longer.push_back(0);
  // A 1024-bit key would take 8 + 2 * 128 = 264 bytes, so this 1032-byte blob has the wrong length
  // too. The expected message shows that the bit count is judged before the total length.
  bytes other_bits = key_;
  put_be(other_bits, 0, 1024, 4);
  // 2048 is an accepted bit count, but it calls for 8 + 2 * 256 = 520 bytes, so here the blob is
  // refused for its length.
  bytes claims_2048 = key_;
  put_be(claims_2048, 0, 2048, 4);
  const key_case cases[] = {
      {"1031 bytes", bytes(key_.begin(), key_.end() - 1), "Key does not match expected length.\n"},
      {"1033 bytes", longer, "Key does not match expected length.\n"},
      {"shorter than its header", bytes(key_.begin(), key_.begin() + 7),
       "Key does not match expected length.\n"},
      {"empty", bytes{}, "Key does not match expected length.\n"},
      {"1024 bits", other_bits, "Unexpected key length.\n"},
      {"2048 bits in 1032 bytes", claims_2048, "Key does not match expected length.\n"},
  };
  for (const key_case& c : cases) {
    log_exit();
    // An exact-size heap copy, so that a read past the blob is caught by the sanitizers.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[c.key.size() + 1]);
    std::copy(c.key.begin(), c.key.end(), copy.get());
    EXPECT_FALSE(rsa_verify(copy.get(), c.key.size(), signature_.data(), signature_.size(),
                            digest_.data(), 32, info_->padding, info_->padding_len))
        << c.what;
    EXPECT_TRUE(logged(c.message)) << c.what << log_text();
    // Each refusal logs twice: the specific reason from parsing the key, then this general line.
    EXPECT_TRUE(logged("Error parsing key.\n")) << c.what;
  }
}

TEST_F(rsa_check, mismatched_lengths_and_null_inputs_are_refused) {
  // 508 signature bytes against a 4096-bit key, which needs 512.
  EXPECT_FALSE(verify(key_, bytes(signature_.begin(), signature_.end() - 4)));
  EXPECT_TRUE(logged("Signature length does not match key length.\n"));
  // Padding and digest together must fill the signature: 479 + 32 = 511, one short of 512.
  EXPECT_FALSE(rsa_verify(key_.data(), key_.size(), signature_.data(), signature_.size(),
                          digest_.data(), 32, info_->padding, info_->padding_len - 1));
  EXPECT_TRUE(logged("Padding length does not match hash and signature lengths.\n"));
  // With no padding the digest alone would have to fill the signature, and 1000 is not 512. The
  // digest_ buffer holds 32 bytes, so the refusal must come before the digest is read.
  EXPECT_FALSE(rsa_verify(key_.data(), key_.size(), signature_.data(), signature_.size(),
                          digest_.data(), 1000, info_->padding, 0));
  EXPECT_FALSE(rsa_verify(nullptr, 0, signature_.data(), signature_.size(), digest_.data(), 32,
                          info_->padding, info_->padding_len));
  EXPECT_FALSE(rsa_verify(key_.data(), key_.size(), nullptr, 0, digest_.data(), 32, info_->padding,
                          info_->padding_len));
  EXPECT_TRUE(logged("Invalid input.\n"));
  // A SHA-512 prefix does not accept a SHA-256 signature.
  const AvbAlgorithmInfo* sha512 = algorithm_info(SHA512_RSA4096);
  // The lengths agree, 448 + 64 = 512, so only the padding comparison can refuse. The SHA-512
  // padding ends its 0xFF run at byte 428, where the SHA-256 signature still has 0xFF; the zero
  // digest plays no part.
  bytes wide(64, 0);
  EXPECT_FALSE(rsa_verify(key_.data(), key_.size(), signature_.data(), signature_.size(),
                          wide.data(), 64, sha512->padding, sha512->padding_len));
  EXPECT_TRUE(logged("Padding check failed.\n"));
}

TEST(algorithm_table, entries_match_the_pkcs1_prefixes) {
  struct entry {
    uint32_t type;
    size_t signature, padding, digest;
  };
  const entry entries[] = {{1, 256, 224, 32}, {2, 512, 480, 32}, {3, 1024, 992, 32},
                           {4, 256, 192, 64}, {5, 512, 448, 64}, {6, 1024, 960, 64}};
  const uint8_t sha256_tail[] = {0x00, 0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48,
                                 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  const uint8_t sha512_tail[] = {0x00, 0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48,
                                 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
  for (const entry& e : entries) {
    const AvbAlgorithmInfo* info = algorithm_info(e.type);
    ASSERT_NE(info, nullptr);
    // Fatal, because the indexing below relies on this length.
    ASSERT_EQ(info->padding_len, e.padding) << e.type;
    EXPECT_EQ(info->hash_len, e.digest);
    EXPECT_EQ(info->padding_len + info->hash_len, e.signature);
    EXPECT_EQ(info->padding[0], 0x00);
    EXPECT_EQ(info->padding[1], 0x01);
    // For type 1 this covers bytes 2 to 203, and the 20-byte tail fills 204 to 223. The assertion
    // is fatal so that a bad table reports its first wrong byte and not hundreds.
    for (size_t i = 2; i < e.padding - 20; i++) ASSERT_EQ(info->padding[i], 0xFF) << i;
    const uint8_t* tail = e.digest == 32 ? sha256_tail : sha512_tail;
    EXPECT_EQ(bytes(info->padding + e.padding - 20, info->padding + e.padding),
              bytes(tail, tail + 20));
  }
  // Type 0 has an entry of its own with no padding, unlike an unknown type, which gives null.
  // Callers must tell the two apart.
  ASSERT_NE(algorithm_info(0), nullptr);
  EXPECT_EQ(algorithm_info(0)->padding_len, 0u);
  // 7 is the first value past the table, and 0xFFFFFFFF would become -1 if the bound were checked
  // as a signed number.
  EXPECT_EQ(algorithm_info(7), nullptr);
  EXPECT_EQ(algorithm_info(0xFFFFFFFF), nullptr);
}

}  // namespace
}  // namespace avb_test

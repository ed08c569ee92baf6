// vbmeta images made by our tool: every algorithm verifies; flipped bytes, damaged headers
// and truncated images are refused with the right result and message.
#include <openssl/sha.h>

#include "unit/avb/avb_env.h"

#include "avb/lib/avb_rsa.h"
#include "avb/lib/avb_vbmeta_image.h"

namespace avb_test {
namespace {

// Builds vbmeta images with the tool, checks that vbmeta_verify accepts them, then damages copies
// and checks the result code and usually the log message. An image is a 256-byte header, an
// authentication block with the hash and signature, and an auxiliary block with the descriptors
// and public key; numbers in the header are big-endian. The tests follow the order of the
// verifier: magic and length, header structure, hash, then signature. Offsets are written as plain
// numbers, so a change to the layout or to the tool's padding must be carried through here, and
// the assertions on the authentication block size guard part of that.
struct algorithm_case {
  const char* name;
  const char* key;
  size_t hash_size;
  size_t signature_size;
};

// Joins the environment with gtest's parameter support, so that the one test body runs for each
// algorithm.
class vbmeta_algorithms : public avb_env, public testing::WithParamInterface<algorithm_case> {};

TEST_P(vbmeta_algorithms, verifies_and_reports_its_key) {
  const algorithm_case& c = GetParam();
  std::string key = key_path(c.key);
  std::string blob = file("key.bin");
  tool("public-key --key " + key + " --output " + blob);
  bytes image = vbmeta(std::string("--algorithm ") + c.name + " --key " + key +
                       " --rollback-index 7 --cmdline 'console=ttyS0'");
  const uint8_t* out_key = nullptr;
  size_t out_key_length = 0;
  ASSERT_EQ(vbmeta_verify(byte_view(image.data(), image.size()), &out_key, &out_key_length),
            AVB_VBMETA_VERIFY_RESULT_OK)
      << log_text();
  bytes expected = read_file(blob);
  // Fatal, because the comparison below reads out_key_length bytes through out_key.
  ASSERT_EQ(out_key_length, expected.size());
  EXPECT_EQ(bytes(out_key, out_key + out_key_length), expected);
  // The reported key is a pointer into the image and not a copy, so it is valid only as long as
  // the image's buffer.
  EXPECT_GE(out_key, image.data());
  EXPECT_LE(out_key + out_key_length, image.data() + image.size());
  // Offsets 40 and 56 in the header hold the sizes of the hash and of the signature.
  EXPECT_EQ(get_be(image, 40, 8), c.hash_size);
  EXPECT_EQ(get_be(image, 56, 8), c.signature_size);

  // A flipped signature byte is a signature mismatch; the hash still matches.
  bytes bad = image;
  // The signature follows the hash in the authentication block. For SHA256_RSA2048 this is byte
  // 256 + 32 + 128 = 416, the middle of the signature.
  bad[256 + c.hash_size + c.signature_size / 2] ^= 0x01;
  EXPECT_EQ(vbmeta_verify(byte_view(bad.data(), bad.size()), &out_key, &out_key_length),
            AVB_VBMETA_VERIFY_RESULT_SIGNATURE_MISMATCH);
  // Both outputs still held the key from the successful call, so this shows that a failure clears
  // them and does not leave an unverified key behind.
  EXPECT_EQ(out_key, nullptr);
  EXPECT_EQ(out_key_length, 0u);
}

// Each key size is paired with both digests. The lambda names each case after its algorithm; gtest
// allows only letters, digits and underscores there, which these names keep to.
INSTANTIATE_TEST_SUITE_P(
    all, vbmeta_algorithms,
    testing::Values(algorithm_case{"SHA256_RSA2048", "dev_rsa2048.pem", 32, 256},
                    algorithm_case{"SHA256_RSA4096", "dev_rsa4096.pem", 32, 512},
                    algorithm_case{"SHA256_RSA8192", "dev_rsa8192.pem", 32, 1024},
                    algorithm_case{"SHA512_RSA2048", "dev_rsa2048.pem", 64, 256},
                    algorithm_case{"SHA512_RSA4096", "dev_rsa4096.pem", 64, 512},
                    algorithm_case{"SHA512_RSA8192", "dev_rsa8192.pem", 64, 1024}),
    [](const testing::TestParamInfo<algorithm_case>& i) { return std::string(i.param.name); });

// One signed SHA256_RSA4096 image with descriptors: 256 header, auth 576 (hash 0..31,
// signature 32..543, padding 544..575), then the aux block.
class vbmeta_flips : public avb_env {
 protected:
  void SetUp() override {
    avb_env::SetUp();
    std::string payload = file("boot.img");
    write_file(payload, bytes(5000, 0x5A));
    image_ = vbmeta("--algorithm SHA256_RSA4096 --key " + key_path("dev_rsa4096.pem") +
                    " --hash name=boot,image=" + payload + ",salt=0011 --cmdline 'a=b'");
    // 32 + 512 = 544 bytes, rounded up to a multiple of 64, gives 576. The offsets in the flip
    // table depend on this, so SetUp stops if it changes.
    ASSERT_EQ(get_be(image_, 12, 8), 576u);
    aux_ = 256 + 576;
    // The header stores the key's offset relative to the auxiliary block; key_ is its position in
    // the whole image.
    key_ = aux_ + get_be(image_, 64, 8);
  }
  // Works on a copy, so flips do not add up and image_ stays valid for the next one. Null outputs
  // are allowed when the caller does not need the key.
  AvbVBMetaVerifyResult verify_with_flip(size_t offset) {
    bytes b = image_;
    b[offset] ^= 0x80;
    return vbmeta_verify(byte_view(b.data(), b.size()), nullptr, nullptr);
  }
  bytes image_;
  size_t aux_ = 0;
  size_t key_ = 0;
};

TEST_F(vbmeta_flips, each_region_is_refused_with_its_result) {
  struct flip {
    const char* what;
    size_t offset;
    AvbVBMetaVerifyResult result;
  };
  // The hash covers the header and the auxiliary block, to its last padding byte. The
  // authentication block is outside it: a change to the stored hash fails the comparison, one to
  // the signature fails the RSA check, and one to the padding at 544..575 changes nothing. A flip
  // in the key's own header still gives a hash mismatch, because the hash is compared before the
  // key is used.
  const flip flips[] = {
      {"header rollback index", 119, AVB_VBMETA_VERIFY_RESULT_HASH_MISMATCH},
      {"header release string", 130, AVB_VBMETA_VERIFY_RESULT_HASH_MISMATCH},
      {"header reserved tail", 250, AVB_VBMETA_VERIFY_RESULT_HASH_MISMATCH},
      {"stored hash", 256 + 5, AVB_VBMETA_VERIFY_RESULT_HASH_MISMATCH},
      {"signature first byte", 256 + 32, AVB_VBMETA_VERIFY_RESULT_SIGNATURE_MISMATCH},
      {"signature last byte", 256 + 543, AVB_VBMETA_VERIFY_RESULT_SIGNATURE_MISMATCH},
      {"auth block padding", 256 + 560, AVB_VBMETA_VERIFY_RESULT_OK},
      {"descriptor", aux_ + 20, AVB_VBMETA_VERIFY_RESULT_HASH_MISMATCH},
      {"public key modulus", key_ + 100, AVB_VBMETA_VERIFY_RESULT_HASH_MISMATCH},
      {"public key header", key_ + 1, AVB_VBMETA_VERIFY_RESULT_HASH_MISMATCH},
      {"aux block end", image_.size() - 1, AVB_VBMETA_VERIFY_RESULT_HASH_MISMATCH},
  };
  // The untouched image must pass first, or the refusals below would prove nothing.
  EXPECT_EQ(vbmeta_verify(byte_view(image_.data(), image_.size()), nullptr, nullptr),
            AVB_VBMETA_VERIFY_RESULT_OK);
  for (const flip& f : flips) EXPECT_EQ(verify_with_flip(f.offset), f.result) << f.what;
  EXPECT_TRUE(logged(": ERROR: Hash does not match!\n")) << log_text();
  EXPECT_TRUE(logged("avb_rsa.cpp:")) << log_text();
}

TEST_F(vbmeta_flips, an_image_with_another_key_blob_that_rehashes_is_a_signature_mismatch) {
  // Swap the key for another 4096-bit one (a key of the slot-verification tests) and fix
  // the hash: only the signature is wrong.
  std::string other = file("other.bin");
  tool("public-key --key " + std::string(VANTOREL_SOURCE_DIR) +
       "/tests/unit/avb_verify/keys/rsa4096.pem --output " + other);
  bytes blob = read_file(other);
  bytes b = image_;
  // The new key must have the same size as the old one, so that it can be copied over it without
  // moving other data or changing the header.
  ASSERT_EQ(blob.size(), get_be(b, 72, 8));
  // With identical keys the signature would still be good and the test would fail for a misleading
  // reason.
  ASSERT_FALSE(std::equal(blob.begin(), blob.end(), b.begin() + key_)) << "the same key";
  std::copy(blob.begin(), blob.end(), b.begin() + key_);
  SHA256_CTX c;
  SHA256_Init(&c);
  // The same two ranges that the verifier hashes: the header, then the auxiliary block, without
  // the authentication block between them, which holds the result.
  SHA256_Update(&c, b.data(), 256);
  SHA256_Update(&c, b.data() + aux_, b.size() - aux_);
  // Writes the 32 bytes straight over the stored hash at the start of the authentication block.
  SHA256_Final(b.data() + 256, &c);
  EXPECT_EQ(vbmeta_verify(byte_view(b.data(), b.size()), nullptr, nullptr),
            AVB_VBMETA_VERIFY_RESULT_SIGNATURE_MISMATCH);
  // Applying the wrong modulus to the signature gives bytes without the expected padding, so this
  // check fails before the digest is compared.
  EXPECT_TRUE(logged(": ERROR: Padding check failed.\n")) << log_text();
}

// The smallest image: 256 bytes, ALG_NONE, no blocks.
bytes minimal_image() {
  bytes b(256, 0);
  b[0] = 'A', b[1] = 'V', b[2] = 'B', b[3] = '0';
  // Required major version 1. The zeros elsewhere mean minor version 0, algorithm 0 and two empty
  // blocks, which is all a valid unsigned image needs.
  put_be(b, 4, 1, 4);
  return b;
}

TEST_F(avb_env, a_bare_header_with_no_algorithm_is_not_signed) {
  bytes b = minimal_image();
  // Values that cannot be a real result, so that the checks below show both outputs were written
  // and not merely left alone.
  const uint8_t* key = reinterpret_cast<const uint8_t*>(1);
  size_t key_length = 99;
  EXPECT_EQ(vbmeta_verify(byte_view(b.data(), b.size()), &key, &key_length),
            AVB_VBMETA_VERIFY_RESULT_OK_NOT_SIGNED);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(key_length, 0u);
  // An unsigned image may still carry descriptors; having an auxiliary block does not change the
  // result.
  bytes tool_image = vbmeta("--algorithm NONE --cmdline x=y");
  EXPECT_EQ(vbmeta_verify(byte_view(tool_image.data(), tool_image.size()), nullptr, nullptr),
            AVB_VBMETA_VERIFY_RESULT_OK_NOT_SIGNED);
}

// One way to damage a header. The patch is a plain function pointer, so the lambdas below cannot
// capture anything and must take what they need from the image itself.
struct header_case {
  const char* name;
  void (*patch)(bytes&);
  AvbVBMetaVerifyResult result;
  const char* message;
};

class vbmeta_headers : public avb_env, public testing::WithParamInterface<header_case> {};

// Patched headers of a signed SHA256_RSA2048 image (auth 320 = hash 32 + signature 256,
// padded); every structural check comes before the hash, so no re-signing is needed.
TEST_P(vbmeta_headers, are_refused) {
  const header_case& c = GetParam();
  bytes image = vbmeta("--algorithm SHA256_RSA2048 --key " + key_path("dev_rsa2048.pem"));
  // 32 + 256 = 288 rounded up to 320. The cases that move the hash or signature count on this
  // size.
  ASSERT_EQ(get_be(image, 12, 8), 320u);
  c.patch(image);
  EXPECT_EQ(vbmeta_verify(byte_view(image.data(), image.size()), nullptr, nullptr), c.result);
  EXPECT_TRUE(logged(std::string("vbmeta_image.cpp:")));
  EXPECT_TRUE(logged(std::string(": ERROR: ") + c.message)) << log_text();
}

// Each patch must pass the checks made before the one it aims at. The overflow case uses
// 0xFFFFFFFFFFFFFFC0 since it is a multiple of 64 and wraps only when the other sizes are added.
// The signature at 100 ends at 356, past 320. Version 0.0 shows that an older major version is
// refused too, not just a newer one. In the last case a key size of 519, one less than the real
// 520, still fits its block, so the change gets as far as the hash.
INSTANTIATE_TEST_SUITE_P(
    cases, vbmeta_headers,
    testing::Values(
        header_case{"magic", [](bytes& b) { b[3] = '1'; },
                    AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER, "Magic is incorrect.\n"},
        header_case{"needs_1_2", [](bytes& b) { put_be(b, 8, 2, 4); },
                    AVB_VBMETA_VERIFY_RESULT_UNSUPPORTED_VERSION,
                    "Mismatch between image version and library version.\n"},
        header_case{"needs_2_0",
                    [](bytes& b) {
                      put_be(b, 4, 2, 4);
                      // Minor version 0 leaves the major version as the only possible cause.
                      put_be(b, 8, 0, 4);
                    },
                    AVB_VBMETA_VERIFY_RESULT_UNSUPPORTED_VERSION,
                    "Mismatch between image version and library version.\n"},
        header_case{"needs_0_0", [](bytes& b) { put_be(b, 4, 0, 4); },
                    AVB_VBMETA_VERIFY_RESULT_UNSUPPORTED_VERSION,
                    "Mismatch between image version and library version.\n"},
        header_case{"release_string_unterminated", [](bytes& b) { b[175] = 'x'; },
                    AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER,
                    "Release string does not end with a NUL byte.\n"},
        header_case{"auth_not_multiple_of_64", [](bytes& b) { put_be(b, 12, 321, 8); },
                    AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER,
                    "Block size is not a multiple of 64.\n"},
        header_case{"aux_not_multiple_of_64", [](bytes& b) { put_be(b, 20, 8, 8); },
                    AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER,
                    "Block size is not a multiple of 64.\n"},
        header_case{"block_sizes_overflow", [](bytes& b) { put_be(b, 12, 0xFFFFFFFFFFFFFFC0, 8); },
                    AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER,
                    "Overflow while computing size of boot image.\n"},
        header_case{"blocks_beyond_length",
                    [](bytes& b) { put_be(b, 20, get_be(b, 20, 8) + 64, 8); },
                    AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER,
                    "Block sizes add up to more than given length.\n"},
        header_case{"hash_outside_auth",
                    [](bytes& b) {
                      // With the block cut to 64 bytes a hash at offset 40 ends at 72, outside it.
                      // At the original 320 the same offset would fit. The smaller total still
                      // lies within the given length, so the size checks pass.
                      put_be(b, 12, 64, 8);
                      put_be(b, 32, 40, 8);
                    },
                    AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER,
                    "Hash is not entirely in its block.\n"},
        header_case{"hash_offset_overflows", [](bytes& b) { put_be(b, 32, 0xFFFFFFFFFFFFFFF0, 8); },
                    AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER,
                    "Hash is not entirely in its block.\n"},
        header_case{"signature_outside_auth", [](bytes& b) { put_be(b, 48, 100, 8); },
                    AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER,
                    "Signature is not entirely in its block.\n"},
        header_case{"key_outside_aux", [](bytes& b) { put_be(b, 72, get_be(b, 20, 8) + 1, 8); },
                    AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER,
                    "Public key is not entirely in its block.\n"},
        header_case{"key_size_overflows", [](bytes& b) { put_be(b, 72, 0xFFFFFFFFFFFFFFFF, 8); },
                    AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER,
                    "Public key is not entirely in its block.\n"},
        header_case{"metadata_outside_aux",
                    [](bytes& b) {
                      // The range starts exactly at the end of the auxiliary block, and its single
                      // byte is the first one outside. An empty range there would not reach past
                      // the end.
                      put_be(b, 80, get_be(b, 20, 8), 8);
                      put_be(b, 88, 1, 8);
                    },
                    AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER,
                    "Public key metadata is not entirely in its block.\n"},
        header_case{"unknown_algorithm", [](bytes& b) { put_be(b, 28, 7, 4); },
                    AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER,
                    "Invalid or unknown algorithm.\n"},
        header_case{"hash_size_of_another_digest", [](bytes& b) { put_be(b, 40, 64, 8); },
                    AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER,
                    "Embedded hash has wrong size.\n"},
        // Past the structural checks every header change is caught by the hash.
        header_case{"key_size_changed", [](bytes& b) { put_be(b, 72, 519, 8); },
                    AVB_VBMETA_VERIFY_RESULT_HASH_MISMATCH, "Hash does not match!\n"}),
    [](const testing::TestParamInfo<header_case>& i) { return std::string(i.param.name); });

TEST_F(avb_env, truncated_images_are_refused) {
  bytes image =
      vbmeta("--algorithm SHA256_RSA2048 --key " + key_path("dev_rsa2048.pem") + " --cmdline abc");
  struct truncation {
    size_t length;
    const char* message;
  };
  // Below 4 bytes the magic cannot be read and counts as wrong; from 4 to 255 the magic is right
  // but the header is cut. At 256 the header is whole and its block sizes ask for more than was
  // given, which is also the case when just the last byte is missing.
  const truncation cases[] = {
      {0, "Magic is incorrect.\n"},
      {3, "Magic is incorrect.\n"},
      {4, "Length is smaller than header.\n"},
      {255, "Length is smaller than header.\n"},
      {256, "Block sizes add up to more than given length.\n"},
      {image.size() - 1, "Block sizes add up to more than given length.\n"}};
  for (const truncation& t : cases) {
    // Copied to a buffer of exactly that length, so a read beyond it is caught by the
    // sanitizers.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[t.length ? t.length : 1]);
    std::copy(image.begin(), image.begin() + t.length, copy.get());
    EXPECT_EQ(vbmeta_verify(byte_view(copy.get(), t.length), nullptr, nullptr),
              AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER)
        << t.length;
    EXPECT_TRUE(logged(t.message)) << t.length;
  }
  // A default view has no bytes, and must be refused like the zero-length copy above.
  EXPECT_EQ(vbmeta_verify(byte_view(), nullptr, nullptr),
            AVB_VBMETA_VERIFY_RESULT_INVALID_VBMETA_HEADER);
}

TEST_F(avb_env, header_parse_swaps_the_fields_and_leaves_the_reserved_word) {
  // The rollback index has eight different bytes, so a wrong or missing swap cannot give the right
  // value by chance.
  bytes b = vbmeta(
      "--algorithm NONE --rollback-index 0x0102030405060708 --flags 3 "
      "--release-string 'rel 1'");
  // Byte 124 is the first of the reserved word. Nothing here checks a hash, so the image can be
  // changed after the tool has made it.
  b[124] = 0xAB;
  AvbVBMetaHeader h;
  ASSERT_TRUE(vbmeta_header_parse(byte_view(b.data(), b.size()), &h));
  EXPECT_EQ(h.required_library_version_major, 1u);
  EXPECT_EQ(h.rollback_index, 0x0102030405060708u);
  EXPECT_EQ(h.flags, FLAG_HASHTREE_DISABLED | FLAG_VERIFICATION_DISABLED);
  EXPECT_EQ(h.algorithm_type, static_cast<uint32_t>(ALG_NONE));
  // Looks at the byte in memory and not at the value of the word: after a swap on a little-endian
  // host 0xAB would be at index 3.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&h.reserved0)[0], 0xAB);
  EXPECT_STREQ(reinterpret_cast<const char*>(h.release_string), "rel 1");
  // A view one byte short of a header is refused and leaves the record alone.
  AvbVBMetaHeader untouched;
  // Fills the record with a known pattern, so that a write by the refused parse would show in the
  // flags checked below.
  memset(&untouched, 0x5A, sizeof untouched);
  // Copied into a vector of its own, so that the 255 bytes are not followed by the rest of the
  // image.
  std::vector<uint8_t> cut(b.begin(), b.begin() + 255);
  EXPECT_FALSE(vbmeta_header_parse(byte_view(cut.data(), cut.size()), &untouched));
  EXPECT_EQ(untouched.flags, 0x5A5A5A5Au);
}

// The numbers are written out to fix the value of each result as well as its name. 6 is the first
// value without a name: it gives a printable text and not null, and logs an error.
TEST_F(avb_env, result_names) {
  const std::pair<uint32_t, const char*> names[] = {{0, "OK"},
                                                    {1, "OK_NOT_SIGNED"},
                                                    {2, "INVALID_VBMETA_HEADER"},
                                                    {3, "UNSUPPORTED_VERSION"},
                                                    {4, "HASH_MISMATCH"},
                                                    {5, "SIGNATURE_MISMATCH"},
                                                    {6, "(unknown)"}};
  for (const auto& [value, name] : names)
    EXPECT_STREQ(vbmeta_result_name(static_cast<AvbVBMetaVerifyResult>(value)), name);
  EXPECT_TRUE(logged(": ERROR: Unknown AvbVBMetaVerifyResult value.\n"));
}

}  // namespace
}  // namespace avb_test

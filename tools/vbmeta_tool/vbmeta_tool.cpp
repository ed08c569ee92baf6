// vbmeta_tool: makes the verified-boot fixtures of this project.
//
//   vbmeta_tool make-key --bits 2048|4096|8192 --output KEY.pem
//   vbmeta_tool public-key --key KEY.pem --output KEY.bin
//   vbmeta_tool make-vbmeta --output OUT [--algorithm NAME] [--key KEY.pem]
//       [--rollback-index N] [--flags N] [--release-string TEXT] [--metadata FILE]
//       [--required-minor N]
//       [--hash name=P,image=FILE[,image-size=N][,alg=sha256|sha512][,salt=HEX]
//              [,digest=HEX|none][,flags=N]]
//       [--hashtree name=P,image-size=N[,tree-offset=N][,tree-size=N][,data-block=N]
//              [,hash-block=N][,fec-roots=N][,fec-offset=N][,fec-size=N][,alg=sha1]
//              [,salt=HEX][,root=HEX|none][,flags=N][,version=N]]
//       [--cmdline TEXT] [--cmdline-with-flags N TEXT]
//       [--chain name=P,location=N,key=KEY.bin]
//       [--property KEY=VALUE]
//   vbmeta_tool add-footer --image FILE --vbmeta VBMETA --partition-size N
//   vbmeta_tool make-ab --output FILE [--size N] [--slot-a P,T,S] [--slot-b P,T,S]
//       [--major N] [--minor N]
//
// Descriptors appear in the image in the order given. Algorithm names: NONE,
// SHA256_RSA2048, SHA256_RSA4096, SHA256_RSA8192, SHA512_RSA2048, SHA512_RSA4096,
// SHA512_RSA8192. Every multi-byte field is written big-endian.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/nid.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Reports every error by throwing, so control unwinds to main. Being noreturn lets functions such
// as find_algorithm and run end on it without a return value.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Loads the whole file into memory; an empty file gives an empty vector and is not an error.
bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  return bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) fail("cannot write " + path);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) fail("cannot write " + path);
}

// Parses an unsigned value and insists that the whole text is used.
uint64_t number(const std::string& text) {
  size_t used = 0;
  unsigned long long v = 0;
  try {
    // Base 0 lets the prefix pick the base: "4096" is decimal, "0x1000" is the same value in hex,
    // and a leading 0 means octal, so "010" is 8.
    v = std::stoull(text, &used, 0);
  } catch (...) {
    // Text with no digits and values beyond 64 bits both make stoull throw; both end in this one
    // message.
    fail("not a number: " + text);
  }
  // stoull stops at the first character it cannot use, so "12k" yields 12 with used at 2 of 3 and
  // is refused here.
  if (used != text.size()) fail("not a number: " + text);
  return v;
}

// Two digits make one byte, high digit first: "a5" gives 10 << 4 | 5, or 0xA5. Empty text gives an
// empty vector, which is how an absent salt arrives.
bytes from_hex(const std::string& text) {
  if (text.size() % 2) fail("odd hex length: " + text);
  bytes out;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto digit = [&](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      fail("bad hex: " + text);
    };
    out.push_back(static_cast<uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
  }
  return out;
}

// Appends the most significant byte first whatever the host order: 0x01020304 is stored as 01 02
// 03 04.
void put32(bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(bytes& b, uint64_t v) {
  for (int i = 7; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_bytes(bytes& b, const bytes& v) { b.insert(b.end(), v.begin(), v.end()); }
void put_zeros(bytes& b, size_t n) { b.insert(b.end(), n, 0); }
// Adds zeros up to the next multiple. The outer modulo makes an already aligned length add
// nothing: with a multiple of 8, 10 bytes gain 6, while 16 bytes gain 0 rather than 8.
void pad_to(bytes& b, size_t multiple) {
  put_zeros(b, (multiple - b.size() % multiple) % multiple);
}
// Writes a fixed-width field, zero-filled on the right. Text of exactly width bytes is accepted
// and then leaves no terminating zero inside the field.
void put_text(bytes& b, const std::string& s, size_t width) {
  if (s.size() > width) fail("text too long: " + s);
  b.insert(b.end(), s.begin(), s.end());
  put_zeros(b, width - s.size());
}

// "a=1,b=2" as a map; a key given twice is an error.
std::map<std::string, std::string> fields(const std::string& spec) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  // The test is <= so that a trailing comma still yields a last, empty item, which is then refused
  // for having no '='. An empty spec fails the same way.
  while (at <= spec.size()) {
    size_t comma = spec.find(',', at);
    std::string item = spec.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    size_t eq = item.find('=');
    if (eq == std::string::npos) fail("expected key=value: " + item);
    // Only the first '=' separates, so a value may itself hold '=' but never a comma. emplace does
    // not overwrite, and its false result exposes a repeated key.
    if (!out.emplace(item.substr(0, eq), item.substr(eq + 1)).second) fail("repeated: " + item);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

// Removes the key from the map as it returns the value, so that what is left after all the takes
// are the unknown keys no_more reports. The "\x01" default marks a required field; this keeps the
// empty string usable as an ordinary fallback.
std::string take(std::map<std::string, std::string>& f, const std::string& key,
                 const std::string& fallback = "\x01") {
  auto it = f.find(key);
  if (it == f.end()) {
    if (fallback == "\x01") fail("missing " + key);
    return fallback;
  }
  std::string v = it->second;
  f.erase(it);
  return v;
}

// Call this only after the last take; an earlier call would reject valid fields not yet taken. It
// names the first leftover key in sorted order.
void no_more(const std::map<std::string, std::string>& f) {
  if (!f.empty()) fail("unknown field " + f.begin()->first);
}

// ---- keys ----

struct rsa_deleter {
  // Ownership through unique_ptr releases the key even when fail throws halfway through a caller.
  void operator()(RSA* r) const { RSA_free(r); }
};
using rsa_ptr = std::unique_ptr<RSA, rsa_deleter>;
struct bn_deleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_deleter>;

rsa_ptr load_key(const std::string& path) {
  bytes pem = read_file(path);
  // The memory BIO reads straight from pem without copying it, so pem has to outlive the BIO,
  // which is freed before this function returns.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  RSA* rsa = PEM_read_bio_RSAPrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!rsa) fail("not an RSA private key: " + path);
  return rsa_ptr(rsa);
}

// Generates a key and writes it as unencrypted PEM, the form load_key reads back.
void make_key(unsigned bits, const std::string& output) {
  if (bits != 2048 && bits != 4096 && bits != 8192) fail("bits must be 2048, 4096 or 8192");
  rsa_ptr rsa(RSA_new());
  bn_ptr e(BN_new());
  // RSA_F4 is 65537, the one public exponent public_key_blob accepts.
  BN_set_word(e.get(), RSA_F4);
  if (!RSA_generate_key_ex(rsa.get(), static_cast<int>(bits), e.get(), nullptr))
    fail("key generation failed");
  BIO* bio = BIO_new(BIO_s_mem());
  if (!PEM_write_bio_RSAPrivateKey(bio, rsa.get(), nullptr, nullptr, 0, nullptr, nullptr))
    fail("cannot encode key");
  const uint8_t* data = nullptr;
  size_t size = 0;
  // data points into memory owned by the BIO, so the bytes are copied out before BIO_free.
  BIO_mem_contents(bio, &data, &size);
  write_file(output, bytes(data, data + size));
  BIO_free(bio);
}

// Gives the number big-endian and left-padded with zeros to width, so a value with leading zero
// bytes, as rr may have, still fills its field.
bytes bn_bytes(const BIGNUM* v, size_t width) {
  bytes out(width);
  if (!BN_bn2bin_padded(out.data(), width, v)) fail("number too wide");
  return out;
}

// The public-key blob: bits, n0inv = -1/n mod 2^32, n, rr = (2^bits)^2 mod n.
bytes public_key_blob(const RSA* rsa) {
  const BIGNUM* n = RSA_get0_n(rsa);
  const BIGNUM* e = RSA_get0_e(rsa);
  if (!BN_is_word(e, 65537)) fail("public exponent must be 65537");
  unsigned bits = BN_num_bits(n);
  // The exact bit length is checked because it sets the field widths below; the finished blob is 8
  // + 2 * bits / 8 bytes, or 520 for 2048 bits.
  if (bits != 2048 && bits != 4096 && bits != 8192) fail("modulus must be 2048, 4096 or 8192 bits");
  BN_CTX* ctx = BN_CTX_new();
  bn_ptr b(BN_new()), inv(BN_new()), r(BN_new()), rr(BN_new());
  // b becomes 2^32, the modulus for the inverse. An RSA modulus is odd, so the inverse exists.
  BN_set_word(b.get(), 1);
  BN_lshift(b.get(), b.get(), 32);
  if (!BN_mod_inverse(inv.get(), n, b.get(), ctx)) fail("modulus not invertible");
  // Negates the inverse by unsigned wraparound. If the low word of n is 3, its inverse is
  // 0xAAAAAAAB and n0inv is 0x55555555; 3 * 0x55555555 is 0xFFFFFFFF, which is -1 mod 2^32.
  uint32_t n0inv = static_cast<uint32_t>(0u - static_cast<uint32_t>(BN_get_word(inv.get())));
  BN_set_word(r.get(), 1);
  // r is 2^(2 * bits), the square of 2^bits; reducing it mod n gives rr, the constant used to
  // enter Montgomery form.
  BN_lshift(r.get(), r.get(), static_cast<int>(2 * bits));
  BN_mod(rr.get(), r.get(), n, ctx);
  BN_CTX_free(ctx);
  bytes blob;
  put32(blob, bits);
  put32(blob, n0inv);
  put_bytes(blob, bn_bytes(n, bits / 8));
  put_bytes(blob, bn_bytes(rr.get(), bits / 8));
  return blob;
}

// ---- algorithms ----

struct algorithm {
  const char* name;
  // The number stored in the image header; the name is only used for lookup on the command line.
  uint32_t type;
  unsigned bits;  // 0: not signed
  bool sha512;
};

// bits decides both whether make_vbmeta signs and which key size it demands; sha512 picks the
// digest.
const algorithm ALGORITHMS[] = {
    {"NONE", 0, 0, false},
    {"SHA256_RSA2048", 1, 2048, false},
    {"SHA256_RSA4096", 2, 4096, false},
    {"SHA256_RSA8192", 3, 8192, false},
    {"SHA512_RSA2048", 4, 2048, true},
    {"SHA512_RSA4096", 5, 4096, true},
    {"SHA512_RSA8192", 6, 8192, true},
};

const algorithm& find_algorithm(const std::string& name) {
  for (const auto& a : ALGORITHMS)
    if (name == a.name) return a;
  fail("unknown algorithm " + name);
}

// Hashes a followed by b as one stream without joining them in memory. hash_descriptor uses this
// for salt then content, make_vbmeta for header then auxiliary block.
bytes digest(bool sha512, const bytes& a, const bytes& b = {}) {
  bytes out(sha512 ? 64 : 32);
  if (sha512) {
    SHA512_CTX c;
    SHA512_Init(&c);
    SHA512_Update(&c, a.data(), a.size());
    SHA512_Update(&c, b.data(), b.size());
    SHA512_Final(out.data(), &c);
  } else {
    SHA256_CTX c;
    SHA256_Init(&c);
    SHA256_Update(&c, a.data(), a.size());
    SHA256_Update(&c, b.data(), b.size());
    SHA256_Final(out.data(), &c);
  }
  return out;
}

// ---- descriptors ----

// Header (tag, bytes following) and body, the body padded to a multiple of 8.
bytes descriptor(uint64_t tag, bytes body) {
  // Padding comes before the size is written, so the stored length counts the padding: a 13-byte
  // body is recorded as 16 and the descriptor takes 32 bytes. Each result is a multiple of 8, so
  // descriptors laid end to end stay aligned.
  pad_to(body, 8);
  bytes d;
  put64(d, tag);
  put64(d, body.size());
  put_bytes(d, body);
  return d;
}

// Builds a tag 2 descriptor: a 116-byte fixed part, then name, salt and digest back to back,
// located only by the three lengths in the fixed part.
bytes hash_descriptor(const std::string& spec) {
  auto f = fields(spec);
  std::string name = take(f, "name");
  bytes image = read_file(take(f, "image"));
  uint64_t image_size = number(take(f, "image-size", std::to_string(image.size())));
  // Keeps the iterator range used for the digest below inside the image. A smaller image-size is
  // allowed and hashes just that many leading bytes.
  if (image_size > image.size()) fail("image-size beyond the image");
  std::string alg = take(f, "alg", "sha256");
  if (alg != "sha256" && alg != "sha512") fail("hash alg must be sha256 or sha512");
  bytes salt = from_hex(take(f, "salt", ""));
  std::string digest_text = take(f, "digest", "");
  uint32_t flags = static_cast<uint32_t>(number(take(f, "flags", "0")));
  no_more(f);
  bytes d;
  // There are three cases: "none" leaves d empty with length 0, hex text is stored as given
  // without being compared to the image, and an absent or empty field has the digest computed.
  if (digest_text == "none") {
  } else if (!digest_text.empty()) {
    d = from_hex(digest_text);
  } else {
    // The salt goes in first, ahead of the image bytes; swapping them would give a different
    // digest.
    d = digest(alg == "sha512", salt, bytes(image.begin(), image.begin() + image_size));
  }
  bytes body;
  put64(body, image_size);
  put_text(body, alg, 32);
  put32(body, static_cast<uint32_t>(name.size()));
  put32(body, static_cast<uint32_t>(salt.size()));
  put32(body, static_cast<uint32_t>(d.size()));
  put32(body, flags);
  put_zeros(body, 60);
  body.insert(body.end(), name.begin(), name.end());
  put_bytes(body, salt);
  put_bytes(body, d);
  return descriptor(2, body);
}

// Builds a tag 1 descriptor purely from the given fields; no image is read and no tree is
// computed. The fixed part is 164 bytes, followed by name, salt and root digest.
bytes hashtree_descriptor(const std::string& spec) {
  auto f = fields(spec);
  std::string name = take(f, "name");
  uint64_t image_size = number(take(f, "image-size"));
  uint32_t version = static_cast<uint32_t>(number(take(f, "version", "1")));
  // By default the tree is placed directly after the data, at offset image-size.
  uint64_t tree_offset = number(take(f, "tree-offset", std::to_string(image_size)));
  uint64_t tree_size = number(take(f, "tree-size", "0"));
  uint32_t data_block = static_cast<uint32_t>(number(take(f, "data-block", "4096")));
  uint32_t hash_block = static_cast<uint32_t>(number(take(f, "hash-block", "4096")));
  uint32_t fec_roots = static_cast<uint32_t>(number(take(f, "fec-roots", "0")));
  uint64_t fec_offset = number(take(f, "fec-offset", "0"));
  uint64_t fec_size = number(take(f, "fec-size", "0"));
  std::string alg = take(f, "alg", "sha1");
  bytes salt = from_hex(take(f, "salt", ""));
  std::string root_text = take(f, "root", "");
  uint32_t flags = static_cast<uint32_t>(number(take(f, "flags", "0")));
  no_more(f);
  bytes root;
  // "none" gives a zero-length root and hex text is used as given. With no root field, zeros stand
  // in at the digest length: 64 bytes for sha512, 20 for sha1, 32 for any other name.
  if (root_text != "none")
    root = root_text.empty() ? bytes(alg == "sha512" ? 64
                                     : alg == "sha1" ? 20
                                                     : 32,
                                     0)
                             : from_hex(root_text);
  bytes body;
  put32(body, version);
  put64(body, image_size);
  put64(body, tree_offset);
  put64(body, tree_size);
  put32(body, data_block);
  put32(body, hash_block);
  put32(body, fec_roots);
  put64(body, fec_offset);
  put64(body, fec_size);
  put_text(body, alg, 32);
  put32(body, static_cast<uint32_t>(name.size()));
  put32(body, static_cast<uint32_t>(salt.size()));
  put32(body, static_cast<uint32_t>(root.size()));
  put32(body, flags);
  put_zeros(body, 60);
  body.insert(body.end(), name.begin(), name.end());
  put_bytes(body, salt);
  put_bytes(body, root);
  return descriptor(1, body);
}

// The text is stored without a terminating zero; its length field alone marks where it ends before
// the padding.
bytes cmdline_descriptor(uint32_t flags, const std::string& text) {
  bytes body;
  put32(body, flags);
  put32(body, static_cast<uint32_t>(text.size()));
  body.insert(body.end(), text.begin(), text.end());
  return descriptor(3, body);
}

bytes chain_descriptor(const std::string& spec) {
  auto f = fields(spec);
  std::string name = take(f, "name");
  uint32_t location = static_cast<uint32_t>(number(take(f, "location")));
  // The file's bytes are embedded unchanged, so it should be the binary blob from the public-key
  // command, not a PEM file.
  bytes key = read_file(take(f, "key"));
  no_more(f);
  bytes body;
  put32(body, location);
  put32(body, static_cast<uint32_t>(name.size()));
  put32(body, static_cast<uint32_t>(key.size()));
  put_zeros(body, 64);
  body.insert(body.end(), name.begin(), name.end());
  put_bytes(body, key);
  return descriptor(4, body);
}

bytes property_descriptor(const std::string& spec) {
  // Splits at the first '=', so "a=b=c" has key "a" and value "b=c".
  size_t eq = spec.find('=');
  if (eq == std::string::npos) fail("expected KEY=VALUE");
  std::string key = spec.substr(0, eq), value = spec.substr(eq + 1);
  bytes body;
  // The lengths leave out the zero byte that follows each string. For "a=b=c" they are 1 and 3,
  // and the body is 16 + 2 + 4 = 22 bytes, padded to 24.
  put64(body, key.size());
  put64(body, value.size());
  body.insert(body.end(), key.begin(), key.end());
  body.push_back(0);
  body.insert(body.end(), value.begin(), value.end());
  body.push_back(0);
  return descriptor(0, body);
}

// ---- images ----

struct vbmeta_options {
  std::string output;
  std::string algorithm_name = "NONE";
  std::string key_path;
  uint64_t rollback_index = 0;
  uint32_t flags = 0;
  uint32_t required_minor = 0;
  // At most 47 bytes fit; make_vbmeta fails on longer text.
  std::string release = "vbmeta_tool 1.0";
  bytes metadata;
  // Already encoded descriptors, joined in command-line order.
  bytes descriptors;
};

// Lays out header, authentication block and auxiliary block. The auxiliary block is built first
// because the header records its size and offsets, and the hash comes last because it covers both.
bytes make_vbmeta(const vbmeta_options& o) {
  const algorithm& alg = find_algorithm(o.algorithm_name);
  rsa_ptr rsa;
  bytes key_blob;
  // With NONE no key is loaded, even if a path was given, and hash, signature and key sizes all
  // stay 0.
  if (alg.bits) {
    if (o.key_path.empty()) fail("a signed image needs --key");
    rsa = load_key(o.key_path);
    key_blob = public_key_blob(rsa.get());
    // The header announces a signature of alg.bits / 8 bytes, which only a key of exactly that
    // size produces.
    if (RSA_bits(rsa.get()) != alg.bits) fail("key size does not match the algorithm");
  }
  size_t hash_size = alg.bits ? (alg.sha512 ? 64 : 32) : 0;
  size_t signature_size = alg.bits / 8;

  // Auxiliary block: descriptors, public key, key metadata.
  bytes aux = o.descriptors;
  // Offsets of the key and metadata count from the start of the auxiliary block, not of the image.
  // Descriptors come first, hence their offset of 0.
  uint64_t key_offset = aux.size();
  put_bytes(aux, key_blob);
  uint64_t metadata_offset = aux.size();
  put_bytes(aux, o.metadata);
  // Must precede writing aux.size() to the header and hashing, since both include the padding.
  pad_to(aux, 64);

  bytes h;
  h.insert(h.end(), {'A', 'V', 'B', '0'});
  put32(h, 1);
  put32(h, o.required_minor);
  // Rounds up to 64, matching pad_to on auth below. SHA256_RSA2048 needs 32 + 256 = 288 and gets
  // 320; SHA512_RSA4096 needs 576 and stays at 576; NONE gives 0.
  uint64_t auth_size = (hash_size + signature_size + 63) / 64 * 64;
  put64(h, auth_size);
  put64(h, aux.size());
  put32(h, alg.type);
  put64(h, 0);  // hash offset
  put64(h, hash_size);
  // The signature directly follows the hash, so its offset within the authentication block equals
  // the hash size.
  put64(h, hash_size);  // signature offset
  put64(h, signature_size);
  put64(h, key_offset);
  put64(h, key_blob.size());
  put64(h, metadata_offset);
  put64(h, o.metadata.size());
  put64(h, 0);  // descriptors offset
  put64(h, o.descriptors.size());
  put64(h, o.rollback_index);
  put32(h, o.flags);
  put32(h, 0);
  put_text(h, o.release, 47);
  // One zero ends the release string even when it fills all 47 bytes; the other 80 complete the
  // header.
  put_zeros(h, 1 + 80);
  // Every header field has a fixed width, so this trips only when an edit to the layout above adds
  // or drops bytes.
  if (h.size() != 256) fail("internal: header size");

  bytes auth;
  if (alg.bits) {
    // The authentication block is left out of the hash, since it holds the hash and signature
    // themselves.
    bytes hash = digest(alg.sha512, h, aux);
    bytes signature(RSA_size(rsa.get()));
    unsigned signature_length = 0;
    // RSA_sign takes the finished digest, not the message; the NID must name the same hash,
    // because it is encoded into the signed padding.
    if (!RSA_sign(alg.sha512 ? NID_sha512 : NID_sha256, hash.data(), hash.size(), signature.data(),
                  &signature_length, rsa.get()) ||
        signature_length != signature_size)
      fail("signing failed");
    put_bytes(auth, hash);
    put_bytes(auth, signature);
    pad_to(auth, 64);
  }
  bytes image = h;
  put_bytes(image, auth);
  put_bytes(image, aux);
  return image;
}

// Appends the vbmeta image after the content (at the next 4 KiB boundary) and puts the
// footer in the last 64 bytes of a partition of partition_size bytes.
void add_footer(const std::string& image_path, const std::string& vbmeta_path,
                uint64_t partition_size) {
  bytes image = read_file(image_path);
  bytes vbmeta = read_file(vbmeta_path);
  uint64_t original = image.size();
  // Rounds up to 4096: 10000 bytes of content put the vbmeta image at 12288, while 8192 stays at
  // 8192.
  uint64_t offset = (original + 4095) / 4096 * 4096;
  // The 64 is the footer. This check also ensures the later resize to partition_size - 64 can only
  // grow the image and never cut the vbmeta data. Running the command again with the same
  // partition size fails here, as the file then already fills the partition.
  if (offset + vbmeta.size() + 64 > partition_size) fail("partition too small");
  image.resize(offset, 0);
  put_bytes(image, vbmeta);
  image.resize(partition_size - 64, 0);
  bytes footer;
  footer.insert(footer.end(), {'A', 'V', 'B', 'f'});
  put32(footer, 1);
  put32(footer, 0);
  // The original content size is kept because the zero padding after it cannot be told from
  // content.
  put64(footer, original);
  put64(footer, offset);
  put64(footer, vbmeta.size());
  // Brings the footer to its full 64 bytes: 12 + 24 + 28.
  put_zeros(footer, 28);
  put_bytes(image, footer);
  // Replaces the input image in place; both inputs were read in full beforehand.
  write_file(image_path, image);
}

// Bitwise, reflected CRC-32 with initial and final inversion, giving the same result as zlib's
// crc32. Zero bytes of input yield 0.
uint32_t crc32(const uint8_t* data, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) {
    c ^= data[i];
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

// The A/B record at byte 2,048 of a file of size bytes (zeros elsewhere).
void make_ab(const std::string& output, uint64_t size, const std::string& a, const std::string& b,
             uint8_t major, uint8_t minor) {
  // The 32-byte record starts at 2048, so this bound is what keeps the memcpy below inside the
  // buffer.
  if (size < 2048 + 32) fail("size below 2080");
  bytes rec = {0x00, 'A', 'B', '0', major, minor, 0, 0};
  for (const std::string& slot : {a, b}) {
    unsigned p = 0, t = 0, s = 0;
    char extra = 0;
    // The trailing %c catches leftovers: "15,7,0" converts three items and passes, while "15,7,0x"
    // converts four and is refused. The range checks make the casts to one byte lossless.
    if (std::sscanf(slot.c_str(), "%u,%u,%u%c", &p, &t, &s, &extra) != 3 || p > 255 || t > 255 ||
        s > 255)
      fail("slot must be PRIORITY,TRIES,SUCCESSFUL: " + slot);
    rec.insert(rec.end(), {uint8_t(p), uint8_t(t), uint8_t(s), 0});
  }
  put_zeros(rec, 12);
  // The checksum covers the 28 bytes before it: 8 of header, 4 for each of the two slots and 12
  // zeros. It is computed before put32 appends, so it never includes itself.
  put32(rec, crc32(rec.data(), 28));
  bytes file(size, 0);
  std::memcpy(file.data() + 2048, rec.data(), rec.size());
  write_file(output, file);
}

// Picks the command, parses its options and calls the matching maker. Unknown options and missing
// required ones fail before the output is written; for a repeated single-value option the last one
// wins.
int run(int argc, char** argv) {
  if (argc < 2) fail("usage: vbmeta_tool make-key|public-key|make-vbmeta|add-footer|make-ab ...");
  std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  size_t i = 0;
  // Moves i onto the option's value, and the loop's own i++ then steps past it. The next argument
  // is taken whatever it looks like, even if it starts with "--".
  auto value = [&](const std::string& option) -> std::string {
    if (i + 1 >= args.size()) fail(option + " needs a value");
    return args[++i];
  };
  if (command == "make-key") {
    unsigned bits = 4096;
    std::string output;
    for (; i < args.size(); i++) {
      if (args[i] == "--bits")
        bits = static_cast<unsigned>(number(value(args[i])));
      else if (args[i] == "--output")
        output = value(args[i]);
      else
        fail("unknown option " + args[i]);
    }
    if (output.empty()) fail("--output missing");
    make_key(bits, output);
    return 0;
  }
  if (command == "public-key") {
    std::string key, output;
    for (; i < args.size(); i++) {
      if (args[i] == "--key")
        key = value(args[i]);
      else if (args[i] == "--output")
        output = value(args[i]);
      else
        fail("unknown option " + args[i]);
    }
    if (key.empty() || output.empty()) fail("--key and --output needed");
    // The temporary key owner lives until the end of this full expression, so the raw pointer
    // stays valid while the blob is built.
    write_file(output, public_key_blob(load_key(key).get()));
    return 0;
  }
  if (command == "make-vbmeta") {
    vbmeta_options o;
    for (; i < args.size(); i++) {
      const std::string& a = args[i];
      if (a == "--output")
        o.output = value(a);
      else if (a == "--algorithm")
        o.algorithm_name = value(a);
      else if (a == "--key")
        o.key_path = value(a);
      else if (a == "--rollback-index")
        o.rollback_index = number(value(a));
      else if (a == "--flags")
        o.flags = static_cast<uint32_t>(number(value(a)));
      else if (a == "--required-minor")
        o.required_minor = static_cast<uint32_t>(number(value(a)));
      else if (a == "--release-string")
        o.release = value(a);
      else if (a == "--metadata")
        o.metadata = read_file(value(a));
      else if (a == "--hash")
        put_bytes(o.descriptors, hash_descriptor(value(a)));
      else if (a == "--hashtree")
        put_bytes(o.descriptors, hashtree_descriptor(value(a)));
      else if (a == "--cmdline")
        put_bytes(o.descriptors, cmdline_descriptor(0, value(a)));
      else if (a == "--cmdline-with-flags") {
        // The flags are read in their own statement because two value calls in one argument list
        // could run in either order, swapping number and text.
        uint32_t flags = static_cast<uint32_t>(number(value(a)));
        put_bytes(o.descriptors, cmdline_descriptor(flags, value(a)));
      } else if (a == "--chain")
        put_bytes(o.descriptors, chain_descriptor(value(a)));
      else if (a == "--property")
        put_bytes(o.descriptors, property_descriptor(value(a)));
      else
        fail("unknown option " + a);
    }
    if (o.output.empty()) fail("--output missing");
    // The image is complete before write_file opens the output, so a failure while building it
    // leaves an existing file untouched.
    write_file(o.output, make_vbmeta(o));
    return 0;
  }
  if (command == "add-footer") {
    std::string image, vbmeta;
    uint64_t partition_size = 0;
    for (; i < args.size(); i++) {
      if (args[i] == "--image")
        image = value(args[i]);
      else if (args[i] == "--vbmeta")
        vbmeta = value(args[i]);
      else if (args[i] == "--partition-size")
        partition_size = number(value(args[i]));
      else
        fail("unknown option " + args[i]);
    }
    // A partition size of 0 counts as not given.
    if (image.empty() || vbmeta.empty() || !partition_size)
      fail("--image, --vbmeta and --partition-size needed");
    add_footer(image, vbmeta, partition_size);
    return 0;
  }
  if (command == "make-ab") {
    // Each slot reads priority, tries, successful; by default slot a has the higher priority, 15
    // against 14.
    std::string output, a = "15,7,0", b = "14,7,0";
    uint64_t size = 4096;
    unsigned major = 1, minor = 0;
    for (; i < args.size(); i++) {
      if (args[i] == "--output")
        output = value(args[i]);
      else if (args[i] == "--size")
        size = number(value(args[i]));
      else if (args[i] == "--slot-a")
        a = value(args[i]);
      else if (args[i] == "--slot-b")
        b = value(args[i]);
      else if (args[i] == "--major")
        major = static_cast<unsigned>(number(value(args[i])));
      else if (args[i] == "--minor")
        minor = static_cast<unsigned>(number(value(args[i])));
      else
        fail("unknown option " + args[i]);
    }
    if (output.empty()) fail("--output missing");
    make_ab(output, size, a, b, static_cast<uint8_t>(major), static_cast<uint8_t>(minor));
    return 0;
  }
  fail("unknown command " + command);
}

}  // namespace

// Turns any exception from run into one line on stderr and exit status 1, so calling scripts can
// detect failure.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vbmeta_tool: " << e.what() << "\n";
    return 1;
  }
}

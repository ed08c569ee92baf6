// Descriptors made by our tool, walked and validated; broken descriptor areas and
// descriptors; footers appended by the tool.
#include "unit/avb/avb_env.h"

#include "avb/lib/avb_chain_partition_descriptor.h"
#include "avb/lib/avb_footer.h"
#include "avb/lib/avb_hash_descriptor.h"
#include "avb/lib/avb_hashtree_descriptor.h"
#include "avb/lib/avb_kernel_cmdline_descriptor.h"
#include "avb/lib/avb_sysdeps.h"
#include "avb/lib/avb_vbmeta_image.h"

#include <openssl/sha.h>

namespace avb_test {
namespace {

// Offset of the descriptor area of a tool image.
size_t descriptors_start(const bytes& image) {
  // The image is a 256-byte header, the authentication block, then the auxiliary block. The header
  // holds the authentication block's size at 12 and, at 96, the descriptor offset counted from the
  // start of the auxiliary block, so all three parts are added.
  return 256 + get_be(image, 12, 8) + get_be(image, 96, 8);
}

// Copies the views out of the array so that it can be freed here. A null array gives an empty
// vector, so callers assert the size before they index.
std::vector<byte_view> list(const bytes& image) {
  size_t count = 0;
  byte_view* items = descriptor_list(byte_view(image.data(), image.size()), &count);
  std::vector<byte_view> out;
  if (!items) return out;
  for (size_t i = 0; i < count; i++) out.push_back(items[i]);
  // The array has one entry beyond count, an empty view that marks its end.
  EXPECT_TRUE(items[count].empty());
  avb_free(items);
  return out;
}

TEST_F(avb_env, every_descriptor_kind_is_walked_and_validated) {
  bytes boot(3000);
  for (size_t i = 0; i < boot.size(); i++) boot[i] = uint8_t(i * 7);
  write_file(file("boot.img"), boot);
  // The chain descriptor embeds this key file, so it has to exist before make-vbmeta runs.
  tool("public-key --key " + key_path("dev_rsa2048.pem") + " --output " + file("chain.bin"));
  bytes image =
      vbmeta("--algorithm SHA256_RSA4096 --key " + key_path("dev_rsa4096.pem") +
             " --property com.example=1"
             " --hash name=boot,image=" +
             file("boot.img") +
             ",salt=a1b2c3,flags=1"
             " --hashtree name=system,image-size=8192,tree-size=4096,alg=sha256,salt=00ff,root=" +
             std::string(64, 'c') +
             " --cmdline-with-flags 2 'dm=verity'"
             " --chain name=vendor,location=3,key=" +
             file("chain.bin"));
  ASSERT_EQ(vbmeta_verify(byte_view(image.data(), image.size()), nullptr, nullptr),
            AVB_VBMETA_VERIFY_RESULT_OK);
  std::vector<byte_view> items = list(image);
  ASSERT_EQ(items.size(), 5u) << log_text();
  // Descriptors come out in the order of the tool's options: property, hash, hashtree, command
  // line, chain. The indexes into items below depend on that order.
  const uint64_t tags[] = {0, 2, 1, 3, 4};
  for (size_t i = 0; i < 5; i++) {
    AvbDescriptor h;
    ASSERT_TRUE(descriptor_validate_header(items[i], &h));
    EXPECT_EQ(h.tag, tags[i]);
  }

  AvbHashDescriptor hash;
  ASSERT_TRUE(hash_descriptor_validate(items[1], &hash));
  EXPECT_EQ(hash.image_size, 3000u);
  EXPECT_STREQ(reinterpret_cast<const char*>(hash.hash_algorithm), "sha256");
  EXPECT_EQ(hash.partition_name_len, 4u);
  EXPECT_EQ(hash.salt_len, 3u);
  EXPECT_EQ(hash.digest_len, 32u);
  EXPECT_EQ(hash.flags, static_cast<uint32_t>(AVB_HASH_DESCRIPTOR_FLAGS_DO_NOT_USE_AB));
  // The variable part follows the fixed struct without gaps: name (4 bytes), salt (3), digest
  // (32). The digest therefore lies at 7 up to 39.
  const uint8_t* var = items[1].data() + sizeof(AvbHashDescriptor);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(var), 4), "boot");
  // The digest covers the salt first and then the image, so it is recomputed here with OpenSSL
  // over the two joined.
  bytes salted = {0xa1, 0xb2, 0xc3};
  salted.insert(salted.end(), boot.begin(), boot.end());
  uint8_t expected[32];
  SHA256(salted.data(), salted.size(), expected);
  EXPECT_EQ(bytes(var + 7, var + 39), bytes(expected, expected + 32));

  AvbHashtreeDescriptor tree;
  ASSERT_TRUE(hashtree_descriptor_validate(items[2], &tree));
  EXPECT_EQ(tree.dm_verity_version, 1u);
  EXPECT_EQ(tree.image_size, 8192u);
  // Equal to the image size: the tree starts right behind the 8192 bytes of data.
  EXPECT_EQ(tree.tree_offset, 8192u);
  EXPECT_EQ(tree.tree_size, 4096u);
  EXPECT_EQ(tree.data_block_size, 4096u);
  EXPECT_EQ(tree.partition_name_len, 6u);
  EXPECT_EQ(tree.salt_len, 2u);
  // The root was given as 64 hex digits, two to a byte.
  EXPECT_EQ(tree.root_digest_len, 32u);

  AvbKernelCmdlineDescriptor cmdline;
  ASSERT_TRUE(kernel_cmdline_descriptor_validate(items[3], &cmdline));
  EXPECT_EQ(cmdline.flags, static_cast<uint32_t>(USE_ONLY_IF_HASHTREE_DISABLED));
  // The shell strips the quotes, which leaves the nine characters of dm=verity.
  EXPECT_EQ(cmdline.kernel_cmdline_length, 9u);

  AvbChainPartitionDescriptor chain;
  ASSERT_TRUE(chain_descriptor_validate(items[4], &chain));
  EXPECT_EQ(chain.rollback_index_location, 3u);
  EXPECT_EQ(chain.partition_name_len, 6u);
  // An RSA-2048 key in this format is 8 bytes of key size and n0inv, then the modulus and R
  // squared at 256 bytes each: 8 + 512 = 520.
  EXPECT_EQ(chain.public_key_len, 520u);

  // Each validator refuses the other kinds by their tag.
  EXPECT_FALSE(hash_descriptor_validate(items[2], &hash));
  // The search covers the whole log since the test began. Each kind has its own message, so an
  // earlier refusal cannot satisfy a later check.
  EXPECT_TRUE(logged("Invalid tag for hash descriptor.\n"));
  EXPECT_FALSE(hashtree_descriptor_validate(items[1], &tree));
  EXPECT_TRUE(logged("Invalid tag for hashtree descriptor.\n"));
  EXPECT_FALSE(kernel_cmdline_descriptor_validate(items[4], &cmdline));
  EXPECT_TRUE(logged("Invalid tag for kernel cmdline descriptor.\n"));
  EXPECT_FALSE(chain_descriptor_validate(items[3], &chain));
  EXPECT_TRUE(logged("Invalid tag for chain partition descriptor.\n"));
}

// The tool writes location 0 without complaint, so the refusal has to come from the validator.
// Location 0 belongs to the top-level image's own rollback index.
TEST_F(avb_env, a_chain_descriptor_with_location_0_is_invalid) {
  tool("public-key --key " + key_path("dev_rsa2048.pem") + " --output " + file("chain.bin"));
  bytes image = vbmeta("--chain name=vendor,location=0,key=" + file("chain.bin"));
  std::vector<byte_view> items = list(image);
  ASSERT_EQ(items.size(), 1u);
  AvbChainPartitionDescriptor chain;
  EXPECT_FALSE(chain_descriptor_validate(items[0], &chain));
  EXPECT_TRUE(logged("Invalid rollback index location value.\n"));
}

struct walk_case {
  // Becomes part of the generated test's name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  // Patches the image; area is the descriptor area's offset.
  void (*patch)(bytes& image, size_t area);
  // The text expected right after ": ERROR: " in the log.
  const char* message;
};

class descriptor_walks : public avb_env, public testing::WithParamInterface<walk_case> {};

// The walk reads the header fields straight from the bytes and never checks the hash, so
// these images need no re-signing.
TEST_P(descriptor_walks, refuse_broken_areas) {
  bytes image = vbmeta("--cmdline one");
  GetParam().patch(image, descriptors_start(image));
  // Always asks to go on. The walk also returns false when its callback stops it, so with this one
  // a false result can only mean that the area was refused.
  auto never = [](byte_view, void*) { return true; };
  // An exact-size heap copy: reads beyond it are caught by the sanitizers.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[image.size()]);
  std::copy(image.begin(), image.end(), copy.get());
  EXPECT_FALSE(descriptor_foreach(byte_view(copy.get(), image.size()), never, nullptr));
  EXPECT_TRUE(logged(std::string(": ERROR: ") + GetParam().message)) << log_text();
}

// A descriptor's bytes-following field is at a + 8; the area's offset and size are at 96 and 104
// of the image header. The wrapping lengths are multiples of 8, so they pass the check that 4
// fails: 0xFFFFFFFFFFFFFFF8 plus the 16-byte descriptor header wraps to 8, which would look like a
// small entry. Growing the area by 8 leaves a tail too short for another 16-byte header.
INSTANTIATE_TEST_SUITE_P(
    cases, descriptor_walks,
    testing::Values(
        walk_case{"bytes_following_4", [](bytes& b, size_t a) { put_be(b, a + 8, 4, 8); },
                  "Invalid descriptor length.\n"},
        walk_case{"next_position_wraps",
                  [](bytes& b, size_t a) { put_be(b, a + 8, 0xFFFFFFFFFFFFFF00, 8); },
                  "Invalid data in descriptors array.\n"},
        walk_case{"total_length_wraps",
                  [](bytes& b, size_t a) { put_be(b, a + 8, 0xFFFFFFFFFFFFFFF8, 8); },
                  "Invalid data in descriptors array.\n"},
        walk_case{"entry_past_area", [](bytes& b, size_t a) { put_be(b, a + 8, 64, 8); },
                  "Invalid data in descriptors array.\n"},
        walk_case{"area_past_data",
                  [](bytes& b, size_t) { put_be(b, 104, get_be(b, 104, 8) + 4096, 8); },
                  "Descriptors not inside passed-in data.\n"},
        walk_case{"area_offset_past_data", [](bytes& b, size_t) { put_be(b, 96, 1u << 20, 8); },
                  "Descriptors not inside passed-in data.\n"},
        walk_case{"negative_area_size",
                  [](bytes& b, size_t) { put_be(b, 104, 0x8000000000000000, 8); },
                  "Descriptors not inside passed-in data.\n"},
        walk_case{"offset_sum_overflows",
                  [](bytes& b, size_t) { put_be(b, 96, 0xFFFFFFFFFFFFFF00, 8); },
                  "Descriptors not inside passed-in data.\n"},
        walk_case{"tail_shorter_than_header",
                  [](bytes& b, size_t) { put_be(b, 104, get_be(b, 104, 8) + 8, 8); },
                  "Invalid data in descriptors array.\n"},
        walk_case{"magic", [](bytes& b, size_t) { b[0] = 'X'; }, "Magic is incorrect.\n"}),
    [](const testing::TestParamInfo<walk_case>& i) { return std::string(i.param.name); });

TEST_F(avb_env, the_walk_stops_when_asked_and_checks_its_arguments) {
  bytes image = vbmeta("--cmdline one --cmdline two --cmdline three");
  int calls = 0;
  // Counts through the user pointer and returns false on the second call, so the third descriptor
  // must not be visited.
  auto stop_at_second = [](byte_view, void* user) { return ++*static_cast<int*>(user) < 2; };
  EXPECT_FALSE(descriptor_foreach(byte_view(image.data(), image.size()), stop_at_second, &calls));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(descriptor_foreach(byte_view(), stop_at_second, &calls));
  // The match is exact, including the period that follows the newline in the logged text.
  EXPECT_TRUE(logged("image_data is NULL\n."));
  EXPECT_FALSE(descriptor_foreach(byte_view(image.data(), image.size()), nullptr, nullptr));
  EXPECT_TRUE(logged("foreach_func is NULL\n."));
  // One byte less than the 256-byte image header.
  EXPECT_FALSE(descriptor_foreach(byte_view(image.data(), 255), stop_at_second, &calls));
  EXPECT_TRUE(logged("Length is smaller than header.\n"));
}

// A descriptor built by hand inside an area that ends exactly where it ends.
bytes raw_descriptor(uint64_t tag, uint64_t bytes_following, const bytes& body) {
  // A 16-byte header, tag then bytes following, both big-endian. The length is taken as given and
  // not worked out from body, so a test can make it disagree with what is there.
  bytes d(16, 0);
  put_be(d, 0, tag, 8);
  put_be(d, 8, bytes_following, 8);
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

TEST(descriptor_validators, refuse_payloads_that_do_not_fit) {
  // Hash descriptor with name + salt + digest (4 + 4 + 40) in 52 bytes; then a digest
  // length that makes them exceed bytes following.
  bytes body(116 + 52, 0);
  // The fixed part behind the 16-byte header is 116 bytes, with the name, salt and digest lengths
  // at 40, 44 and 48. 4 + 4 + 40 = 48 fits in the 52 bytes left, and 168 bytes in all keep the
  // length a multiple of 8.
  put_be(body, 40, 4, 4);
  put_be(body, 44, 4, 4);
  put_be(body, 48, 40, 4);
  bytes d = raw_descriptor(2, body.size(), body);
  AvbHashDescriptor hash;
  EXPECT_TRUE(hash_descriptor_validate(byte_view(d.data(), d.size()), &hash));
  // The offset now counts from the start of the descriptor, hence the added 16. 4 + 4 + 45 = 53 is
  // one byte more than the 52 available.
  put_be(d, 16 + 48, 45, 4);
  EXPECT_FALSE(hash_descriptor_validate(byte_view(d.data(), d.size()), &hash));
  // A length that is not a multiple of 8.
  put_be(d, 8, body.size() - 4, 8);
  EXPECT_FALSE(hash_descriptor_validate(byte_view(d.data(), d.size()), &hash));

  // Descriptors shorter than their fixed part: only their own bytes are read (each lies
  // in an exact-size heap buffer for the sanitizers).
  const uint64_t tags[] = {1, 2, 3, 4};
  // Each tag goes to the validator of its own kind, so the refusal cannot come from a wrong tag.
  for (uint64_t tag : tags) {
    bytes small = raw_descriptor(tag, 0, {});
    std::unique_ptr<uint8_t[]> copy(new uint8_t[16]);
    std::copy(small.begin(), small.end(), copy.get());
    const byte_view p(copy.get(), 16);
    AvbHashtreeDescriptor tree;
    AvbKernelCmdlineDescriptor cmdline;
    AvbChainPartitionDescriptor chain;
    bool ok = tag == 1   ? hashtree_descriptor_validate(p, &tree)
              : tag == 2 ? hash_descriptor_validate(p, &hash)
              : tag == 3 ? kernel_cmdline_descriptor_validate(p, &cmdline)
                         : chain_descriptor_validate(p, &chain);
    EXPECT_FALSE(ok) << tag;
  }
  // A cmdline descriptor whose text runs past it.
  bytes cmd(8, 0);
  // The text length lies behind four bytes of flags. 16 bytes following leave 8 for the text after
  // this fixed part, so 9 is one too many.
  put_be(cmd, 4, 9, 4);
  bytes c = raw_descriptor(3, 16, cmd);
  c.resize(32, 0);
  AvbKernelCmdlineDescriptor cmdline;
  EXPECT_FALSE(kernel_cmdline_descriptor_validate(byte_view(c.data(), c.size()), &cmdline));
  // The same field seen from the start of the descriptor, 16 + 4. Eight bytes of text end exactly
  // at the descriptor's end, which is allowed.
  put_be(c, 20, 8, 4);
  EXPECT_TRUE(kernel_cmdline_descriptor_validate(byte_view(c.data(), c.size()), &cmdline));
}

// Views cut short of what their bytes say: each parser refuses them and reads nothing
// past the view (every cut lies in an exact-size heap buffer for the sanitizers).
TEST_F(avb_env, views_shorter_than_their_record_are_refused) {
  bytes body(116 + 52, 0);
  put_be(body, 40, 4, 4);
  put_be(body, 44, 4, 4);
  put_be(body, 48, 40, 4);
  const bytes whole = raw_descriptor(2, body.size(), body);
  // The caller has to keep the returned buffer while a view of it is in use, and length must not
  // exceed b.size(). At least one byte is allocated, even for a length of 0.
  auto cut = [](const bytes& b, size_t length) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length ? length : 1]);
    std::copy(b.begin(), b.begin() + length, copy.get());
    return copy;
  };
  AvbHashDescriptor hash;
  // The header still says that 168 bytes follow while the view holds only 160 after it. The bytes
  // agree with each other, so only a check against the view's size can refuse this.
  std::unique_ptr<uint8_t[]> short_by_8 = cut(whole, whole.size() - 8);
  EXPECT_FALSE(hash_descriptor_validate(byte_view(short_by_8.get(), whole.size() - 8), &hash));
  EXPECT_TRUE(logged("Descriptor payload size overflow.\n")) << log_text();

  AvbDescriptor header;
  // One byte less than the tag and length need.
  std::unique_ptr<uint8_t[]> no_header = cut(whole, 15);
  EXPECT_FALSE(descriptor_validate_header(byte_view(no_header.get(), 15), &header));

  AvbImageFooter footer;
  bytes raw_footer(64, 0);
  std::copy(AVB_FOOTER_MAGIC, AVB_FOOTER_MAGIC + AVB_FOOTER_MAGIC_LEN, raw_footer.begin());
  // Shows that the magic with zeros behind it is a valid footer, so the 63-byte cut below can fail
  // only for its size.
  ASSERT_TRUE(footer_validate(byte_view(raw_footer.data(), raw_footer.size()), &footer));
  std::unique_ptr<uint8_t[]> short_footer = cut(raw_footer, 63);
  EXPECT_FALSE(footer_validate(byte_view(short_footer.get(), 63), &footer));
}

TEST_F(avb_env, short_descriptors_report_a_payload_overflow) {
  // Eight bytes after the header are fewer than a chain descriptor's fixed fields need.
  bytes small = raw_descriptor(4, 8, bytes(8, 0xFF));
  AvbChainPartitionDescriptor chain;
  EXPECT_FALSE(chain_descriptor_validate(byte_view(small.data(), small.size()), &chain));
  EXPECT_TRUE(logged("Descriptor payload size overflow.\n"));
  // The size has to be refused before the rollback location is judged, so this message must not
  // appear.
  EXPECT_FALSE(logged("Invalid rollback index location value.\n"));
}

TEST_F(avb_env, footers_from_the_tool_locate_their_image) {
  bytes content(10000, 0x33);
  write_file(file("part.img"), content);
  bytes image = vbmeta("--algorithm SHA512_RSA2048 --key " + key_path("dev_rsa2048.pem"));
  tool("add-footer --image " + file("part.img") + " --vbmeta " + file("vbmeta.img") +
       " --partition-size 65536");
  bytes part = read_file(file("part.img"));
  ASSERT_EQ(part.size(), 65536u);
  AvbImageFooter footer;
  ASSERT_TRUE(footer_validate(byte_view(part.data() + part.size() - 64, 64), &footer));
  EXPECT_EQ(footer.version_major, 1u);
  EXPECT_EQ(footer.original_image_size, 10000u);
  // 10000 bytes of content rounded up to the next multiple of 4096, which is 3 * 4096.
  EXPECT_EQ(footer.vbmeta_offset, 12288u);
  // Asserted because the next check reads this many bytes from the partition image.
  ASSERT_EQ(footer.vbmeta_size, image.size());
  EXPECT_EQ(vbmeta_verify(byte_view(part.data() + footer.vbmeta_offset, footer.vbmeta_size),
                          nullptr, nullptr),
            AVB_VBMETA_VERIFY_RESULT_OK);

  struct footer_case {
    // An offset within the 64-byte footer. The version numbers are big-endian, so 7 and 11 are the
    // low bytes of the major and minor version, and 3 is the last character of the magic.
    size_t offset;
    uint8_t value;
    bool accepted;
    const char* message;
  };
  const footer_case cases[] = {{7, 0, true, nullptr},  // major version 0
                               {7, 2, false, "No support for footer version.\n"},
                               {11, 9, true, nullptr},  // minor version is not checked
                               {3, 'F', false, "Footer magic is incorrect.\n"}};
  for (const footer_case& c : cases) {
    // A fresh copy of the footer for each case, so one patch does not carry over into the next.
    bytes raw(part.end() - 64, part.end());
    raw[c.offset] = c.value;
    EXPECT_EQ(footer_validate(byte_view(raw.data(), raw.size()), &footer), c.accepted) << c.offset;
    if (c.message) EXPECT_TRUE(logged(c.message));
  }
}

}  // namespace
}  // namespace avb_test

// libFuzzer target: arbitrary bytes as a vbmeta image (structure, hash and signature
// check, descriptor walk and every validator), as a footer and as a public-key blob.
// The library's system primitives are replaced by plain heap calls and a silent report.
#include "avb/lib/avb_chain_partition_descriptor.h"
#include "avb/lib/avb_footer.h"
#include "avb/lib/avb_hash_descriptor.h"
#include "avb/lib/avb_hashtree_descriptor.h"
#include "avb/lib/avb_kernel_cmdline_descriptor.h"
#include "avb/lib/avb_sysdeps.h"
#include "avb/lib/avb_util.h"
#include "avb/lib/avb_vbmeta_image.h"

#include <cstdlib>
#include <cstring>
#include <vector>

void* avb_alloc(size_t size) { return std::malloc(size ? size : 1); }
void* avb_alloc_zero(size_t size) { return std::calloc(1, size ? size : 1); }
void avb_free(void* pointer) { std::free(pointer); }
void avb_print(const char*) {}
void avb_print_list(const char*, ...) {}
void avb_report_list(const char*, int, const char*, ...) {}
void avb_abort() { std::abort(); }
void avb_fatal_report(const char*, int, const char*) { std::abort(); }

namespace {

// Where the touched bytes go, so that the reads are not optimised away.
volatile uint8_t touched;

bool check_descriptor(byte_view d, void*) {
  AvbDescriptor header;
  if (!descriptor_validate_header(d, &header)) return true;
  const uint8_t* base = d.data();
  uint8_t sink = 0;
  switch (header.tag) {
    case AVB_DESCRIPTOR_TAG_HASH: {
      AvbHashDescriptor h;
      if (hash_descriptor_validate(d, &h)) {
        // Touch the variable part exactly as a user would.
        const uint8_t* var = base + sizeof(h);
        size_t n = size_t(h.partition_name_len) + h.salt_len + h.digest_len;
        for (size_t i = 0; i < n; i++) sink ^= var[i];
        validate_utf8(var, h.partition_name_len);
      }
      break;
    }
    case AVB_DESCRIPTOR_TAG_HASHTREE: {
      AvbHashtreeDescriptor h;
      if (hashtree_descriptor_validate(d, &h)) {
        const uint8_t* var = base + sizeof(h);
        size_t n = size_t(h.partition_name_len) + h.salt_len + h.root_digest_len;
        for (size_t i = 0; i < n; i++) sink ^= var[i];
      }
      break;
    }
    case AVB_DESCRIPTOR_TAG_KERNEL_CMDLINE: {
      AvbKernelCmdlineDescriptor h;
      if (kernel_cmdline_descriptor_validate(d, &h))
        validate_utf8(base + sizeof(h), h.kernel_cmdline_length);
      break;
    }
    case AVB_DESCRIPTOR_TAG_CHAIN_PARTITION: {
      AvbChainPartitionDescriptor h;
      if (chain_descriptor_validate(d, &h)) {
        const uint8_t* key = base + sizeof(h) + h.partition_name_len;
        uint8_t digest[32] = {};
        const AvbAlgorithmInfo* info = algorithm_info(SHA256_RSA2048);
        uint8_t signature[256] = {};
        rsa_verify(key, h.public_key_len, signature, sizeof(signature), digest, 32, info->padding,
                   info->padding_len);
      }
      break;
    }
    default:
      break;
  }
  touched = sink;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read past the input is caught.
  std::vector<uint8_t> copy(data, data + size);
  const uint8_t* image = copy.data();
  const byte_view view(image, size);
  vbmeta_verify(view, nullptr, nullptr);
  AvbVBMetaHeader header;
  vbmeta_header_parse(view, &header);
  descriptor_foreach(view, check_descriptor, nullptr);
  size_t count = 0;
  byte_view* list = descriptor_list(view, &count);
  // Each listed descriptor lies inside the input and is validated as the walk's were.
  for (size_t i = 0; list && i < count; i++) {
    if (list[i].data() < image || list[i].size() > size_t(image + size - list[i].data()))
      std::abort();
    check_descriptor(list[i], nullptr);
  }
  std::free(list);
  AvbImageFooter footer;
  footer_validate(size >= AVB_FOOTER_SIZE ? view.from(size - AVB_FOOTER_SIZE) : view, &footer);
  // The whole input as a public-key blob, with a signature of the length a 2048-bit key
  // takes (so that a well-formed key of that size is used).
  const AvbAlgorithmInfo* info = algorithm_info(SHA256_RSA2048);
  uint8_t signature[256] = {};
  uint8_t digest[32] = {};
  rsa_verify(image, size, signature, sizeof(signature), digest, sizeof(digest), info->padding,
             info->padding_len);
  return 0;
}

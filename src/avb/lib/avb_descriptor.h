// Descriptors: the tagged records in a vbmeta image's descriptor area, the walk over
// them and the header check shared by the per-kind validators.
#pragma once

#include <cstddef>
#include <cstdint>

#include "efi/bytes.h"

enum AvbDescriptorTag : uint64_t {
  AVB_DESCRIPTOR_TAG_PROPERTY = 0,
  AVB_DESCRIPTOR_TAG_HASHTREE = 1,
  AVB_DESCRIPTOR_TAG_HASH = 2,
  AVB_DESCRIPTOR_TAG_KERNEL_CMDLINE = 3,
  AVB_DESCRIPTOR_TAG_CHAIN_PARTITION = 4,
};

// Starts every descriptor; big-endian on disk, host order after
// descriptor_validate_header. The descriptor's total length is 16 + num_bytes_following.
struct AvbDescriptor {
  uint64_t tag;
  uint64_t num_bytes_following;  // a multiple of 8
} __attribute__((packed));

using AvbDescriptorHeader = AvbDescriptor;
static_assert(sizeof(AvbDescriptor) == 16, "descriptor header layout");

// Copies the 16 header bytes at the start of raw into *out in host order. False when
// raw is shorter than a header, or ("Descriptor size is not divisible by 8.\n") when the
// length is not a multiple of 8.
bool descriptor_validate_header(byte_view raw, AvbDescriptor* out);

// Called for every descriptor of an image with a view of exactly that descriptor (its
// header and the bytes following it); true to go on.
using AvbDescriptorForeachFunc = bool (*)(byte_view descriptor, void* user_data);

// Calls foreach_func for each descriptor of the vbmeta image in image, in order. True
// when every call returned true; false when one returned false or the image or its
// descriptor area is malformed (each logged).
bool descriptor_foreach(byte_view image, AvbDescriptorForeachFunc foreach_func, void* user_data);

// A new array (avb_free) of *out_count + 1 views of the descriptors of the image, in
// order, the last one empty; null when out of memory. A malformed area gives the
// descriptors before the fault.
byte_view* descriptor_list(byte_view image, size_t* out_count);

// Shared by the per-kind validators: checks the header of the descriptor raw, that its
// tag is tag (tag_message otherwise), and copies the descriptor's fixed part (fixed_size
// bytes, header included) into out with zeros where the descriptor is shorter, so that
// nothing beyond the descriptor is read; a view shorter than 16 + bytes following is
// refused ("Descriptor payload size overflow.\n"). *out_short is true when the descriptor
// is shorter than fixed_size. The header fields of out are in host order; the
// rest is as stored.
bool descriptor_copy_fixed(byte_view raw, uint64_t tag, const char* tag_message, void* out,
                           size_t fixed_size, bool* out_short);

// Adds the variable-part lengths to base (each addition overflow-checked: "Overflow
// while adding up sizes.\n") and checks the sum against bytes_following ("Descriptor
// payload size overflow.\n").
bool descriptor_payload_fits(uint64_t bytes_following, uint64_t base, const uint32_t* lengths,
                             size_t count);

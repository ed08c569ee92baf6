// The descriptor walk and the header checks.
#include "avb/lib/avb_descriptor.h"

#include "avb/lib/avb_sysdeps.h"
#include "avb/lib/avb_util.h"
#include "avb/lib/avb_vbmeta_image.h"
#include "efi/efi.h"

bool descriptor_validate_header(byte_view raw, AvbDescriptor* out) {
  uint64_t tag = 0;
  uint64_t num_bytes_following = 0;
  if (!raw.be64(0, &tag) || !raw.be64(8, &num_bytes_following)) return false;
  out->tag = tag;
  out->num_bytes_following = num_bytes_following;
  if (out->num_bytes_following % 8 != 0) {
    avb_error("Descriptor size is not divisible by 8.\n");
    return false;
  }
  return true;
}

bool descriptor_copy_fixed(byte_view raw, uint64_t tag, const char* tag_message, void* out,
                           size_t fixed_size, bool* out_short) {
  AvbDescriptor header;
  if (!descriptor_validate_header(raw, &header)) return false;
  if (header.tag != tag) {
    avb_error(tag_message);
    return false;
  }
  // The walk hands out a view of the whole descriptor (16 + bytes following) and no more;
  // a view shorter than its descriptor says is refused, and the fixed part is read only
  // as far as the descriptor reaches.
  uint64_t available = sizeof(AvbDescriptor) + header.num_bytes_following;
  if (available < header.num_bytes_following || available > raw.size()) {
    avb_error("Descriptor payload size overflow.\n");
    return false;
  }
  size_t take = available < fixed_size ? static_cast<size_t>(available) : fixed_size;
  memset(out, 0, fixed_size);
  memcpy(out, raw.data(), take);
  memcpy(out, &header, sizeof(header));
  *out_short = take < fixed_size;
  return true;
}

bool descriptor_payload_fits(uint64_t bytes_following, uint64_t base, const uint32_t* lengths,
                             size_t count) {
  uint64_t expected = base;
  for (size_t i = 0; i < count; i++) {
    if (!safe_add(&expected, expected, lengths[i])) {
      avb_error("Overflow while adding up sizes.\n");
      return false;
    }
  }
  if (expected > bytes_following) {
    avb_error("Descriptor payload size overflow.\n");
    return false;
  }
  return true;
}

bool descriptor_foreach(byte_view image, AvbDescriptorForeachFunc foreach_func, void* user_data) {
  if (!image.data()) {
    avb_error("image_data is NULL\n.");
    return false;
  }
  if (!foreach_func) {
    avb_error("foreach_func is NULL\n.");
    return false;
  }
  if (image.size() < AVB_VBMETA_IMAGE_HEADER_SIZE) {
    avb_error("Length is smaller than header.\n");
    return false;
  }
  if (safe_memcmp(image.data(), AVB_MAGIC, AVB_MAGIC_LEN)) {
    avb_error("Magic is incorrect.\n");
    return false;
  }
  // Only these fields are needed here; they are read straight from the big-endian bytes.
  uint64_t auth_size = 0, descriptors_offset = 0, descriptors_size = 0;
  image.be64(12, &auth_size);
  image.be64(96, &descriptors_offset);
  image.be64(104, &descriptors_size);
  // Positions are offsets into the view, so no pointer arithmetic can wrap.
  const uint64_t length = image.size();
  uint64_t start = 0;
  uint64_t end = 0;
  if (static_cast<int64_t>(descriptors_size) < 0 ||
      __builtin_add_overflow(static_cast<uint64_t>(AVB_VBMETA_IMAGE_HEADER_SIZE), auth_size,
                             &start) ||
      __builtin_add_overflow(start, descriptors_offset, &start) ||
      __builtin_add_overflow(start, descriptors_size, &end) || start > length || end > length) {
    avb_error("Descriptors not inside passed-in data.\n");
    return false;
  }
  uint64_t position = start;
  while (position < end) {
    // A last entry too short for its header is not read.
    if (end - position < sizeof(AvbDescriptor)) {
      avb_error("Invalid data in descriptors array.\n");
      return false;
    }
    uint64_t bytes_following = 0;
    image.be64(static_cast<size_t>(position) + 8, &bytes_following);
    if (bytes_following % 8 != 0) {
      avb_error("Invalid descriptor length.\n");
      return false;
    }
    // A length that wraps around reaches beyond the end of the area.
    uint64_t total = 0;
    uint64_t next = 0;
    if (__builtin_add_overflow(static_cast<uint64_t>(sizeof(AvbDescriptor)), bytes_following,
                               &total) ||
        __builtin_add_overflow(position, total, &next) || next > end) {
      avb_error("Invalid data in descriptors array.\n");
      return false;
    }
    byte_view descriptor;
    image.sub(static_cast<size_t>(position), static_cast<size_t>(total), &descriptor);
    if (!foreach_func(descriptor, user_data)) return false;
    position = next;
  }
  return true;
}

namespace {

struct list_state {
  byte_view* items;  // null while counting
  size_t count;
};

bool collect(byte_view descriptor, void* user_data) {
  list_state* state = static_cast<list_state*>(user_data);
  if (state->items) state->items[state->count] = descriptor;
  state->count++;
  return true;
}

}  // namespace

byte_view* descriptor_list(byte_view image, size_t* out_count) {
  list_state state{nullptr, 0};
  descriptor_foreach(image, collect, &state);
  size_t count = state.count;
  byte_view* items = static_cast<byte_view*>(avb_alloc_zero((count + 1) * sizeof(byte_view)));
  if (!items) {
    avb_error("Failed to allocate memory.\n");
    return nullptr;
  }
  state.items = items;
  state.count = 0;
  descriptor_foreach(image, collect, &state);
  if (out_count) *out_count = state.count;
  return items;
}

// The descriptor walk and the header checks.
#include "avb/lib/avb_descriptor.h"

#include "avb/lib/avb_sysdeps.h"
#include "avb/lib/avb_util.h"
#include "avb/lib/avb_vbmeta_image.h"
#include "efi/efi.h"

bool descriptor_validate_header(const uint8_t* raw, AvbDescriptor* out) {
  memcpy(out, raw, sizeof(AvbDescriptor));
  out->tag = avb_be64toh(out->tag);
  out->num_bytes_following = avb_be64toh(out->num_bytes_following);
  if (out->num_bytes_following % 8 != 0) {
    avb_error("Descriptor size is not divisible by 8.\n");
    return false;
  }
  return true;
}

bool descriptor_copy_fixed(const uint8_t* raw, uint64_t tag, const char* tag_message,
                           void* out, size_t fixed_size, bool* out_short) {
  AvbDescriptor header;
  if (!descriptor_validate_header(raw, &header)) return false;
  if (header.tag != tag) {
    avb_error(tag_message);
    return false;
  }
  // The walk has proven that the whole descriptor (16 + bytes following) lies in the
  // area, and no more; read the fixed part only as far as the descriptor reaches.
  uint64_t available = sizeof(AvbDescriptor) + header.num_bytes_following;
  if (available < header.num_bytes_following) available = UINT64_MAX;
  size_t take = available < fixed_size ? static_cast<size_t>(available) : fixed_size;
  memset(out, 0, fixed_size);
  memcpy(out, raw, take);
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

bool descriptor_foreach(const uint8_t* image_data, size_t length,
                        AvbDescriptorForeachFunc foreach_func, void* user_data) {
  if (!image_data) {
    avb_error("image_data is NULL\n.");
    return false;
  }
  if (!foreach_func) {
    avb_error("foreach_func is NULL\n.");
    return false;
  }
  if (length < AVB_VBMETA_IMAGE_HEADER_SIZE) {
    avb_error("Length is smaller than header.\n");
    return false;
  }
  if (safe_memcmp(image_data, AVB_MAGIC, AVB_MAGIC_LEN)) {
    avb_error("Magic is incorrect.\n");
    return false;
  }
  // Only these fields are needed here; they are read straight from the big-endian bytes.
  const uint64_t auth_size = bytes::be64(image_data + 12);
  const uint64_t descriptors_offset = bytes::be64(image_data + 96);
  const uint64_t descriptors_size = bytes::be64(image_data + 104);
  // Positions are offsets from image_data, so no pointer arithmetic can wrap.
  uint64_t start = 0;
  uint64_t end = 0;
  if (static_cast<int64_t>(descriptors_size) < 0 ||
      __builtin_add_overflow(static_cast<uint64_t>(AVB_VBMETA_IMAGE_HEADER_SIZE), auth_size,
                             &start) ||
      __builtin_add_overflow(start, descriptors_offset, &start) ||
      __builtin_add_overflow(start, descriptors_size, &end) || start > length ||
      end > length) {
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
    const uint64_t bytes_following = bytes::be64(image_data + position + 8);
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
    if (!foreach_func(reinterpret_cast<const AvbDescriptor*>(image_data + position), user_data))
      return false;
    position = next;
  }
  return true;
}

namespace {

struct list_state {
  const AvbDescriptor** items;  // null while counting
  size_t count;
};

bool collect(const AvbDescriptor* descriptor, void* user_data) {
  list_state* state = static_cast<list_state*>(user_data);
  if (state->items) state->items[state->count] = descriptor;
  state->count++;
  return true;
}

}  // namespace

const AvbDescriptor** descriptor_list(const uint8_t* image_data, size_t length,
                                      size_t* out_count) {
  list_state state{nullptr, 0};
  descriptor_foreach(image_data, length, collect, &state);
  size_t count = state.count;
  const AvbDescriptor** items =
      static_cast<const AvbDescriptor**>(avb_alloc_zero((count + 1) * sizeof(AvbDescriptor*)));
  if (!items) {
    avb_error("Failed to allocate memory.\n");
    return nullptr;
  }
  state.items = items;
  state.count = 0;
  descriptor_foreach(image_data, length, collect, &state);
  if (out_count) *out_count = state.count;
  return items;
}

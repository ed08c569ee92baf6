// Bytes from outside: one set of byte-order helpers, and byte_view, a read-only view of a
// byte range whose accessors never read outside it. Header only and free of the C++
// runtime, so that target code, the machine, host tools and tests share it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

namespace bytes {

// ---- byte order: loads and stores of unaligned little- and big-endian integers ----

constexpr uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
constexpr uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
constexpr uint64_t le64(const uint8_t* p) {
  return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}
constexpr uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
constexpr uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}
constexpr uint64_t be64(const uint8_t* p) {
  return static_cast<uint64_t>(be32(p)) << 32 | static_cast<uint64_t>(be32(p + 4));
}

constexpr void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
constexpr void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
constexpr void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
constexpr void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
constexpr void put_be64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

}  // namespace bytes

// A read-only view of size bytes at data. Every accessor checks its range against the view
// (with arithmetic that cannot wrap) and reports a range that is not inside it, so that a
// parser given a view never reads outside it.
class byte_view {
 public:
  constexpr byte_view() = default;
  constexpr byte_view(const uint8_t* data, size_t size)
      : data_(size ? data : nullptr), size_(data ? size : 0) {}
  byte_view(const void* data, size_t size) : byte_view(static_cast<const uint8_t*>(data), size) {}
  template <size_t N>
  constexpr byte_view(const uint8_t (&array)[N]) : data_(array), size_(N) {}

  constexpr const uint8_t* data() const { return data_; }
  constexpr size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }

  // Whether length bytes at offset lie inside the view.
  constexpr bool holds(size_t offset, size_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  // The byte at offset; the caller has checked offset < size().
  constexpr uint8_t operator[](size_t offset) const { return data_[offset]; }

  // The view of length bytes at offset; false (and *out untouched) when they are not
  // inside this view.
  constexpr bool sub(size_t offset, size_t length, byte_view* out) const {
    if (!holds(offset, length)) return false;
    *out = byte_view(data_ + offset, length);
    return true;
  }
  // Everything from offset on; empty when offset is at or past the end.
  constexpr byte_view from(size_t offset) const {
    return offset < size_ ? byte_view(data_ + offset, size_ - offset) : byte_view();
  }
  // The first length bytes (all of them when the view is shorter).
  constexpr byte_view first(size_t length) const {
    return byte_view(data_, length < size_ ? length : size_);
  }

  // Integers at offset; false when they do not fit inside the view.
  constexpr bool le16(size_t offset, uint16_t* v) const { return get(offset, 2, v, bytes::le16); }
  constexpr bool le32(size_t offset, uint32_t* v) const { return get(offset, 4, v, bytes::le32); }
  constexpr bool le64(size_t offset, uint64_t* v) const { return get(offset, 8, v, bytes::le64); }
  constexpr bool be16(size_t offset, uint16_t* v) const { return get(offset, 2, v, bytes::be16); }
  constexpr bool be32(size_t offset, uint32_t* v) const { return get(offset, 4, v, bytes::be32); }
  constexpr bool be64(size_t offset, uint64_t* v) const { return get(offset, 8, v, bytes::be64); }

  // A copy of the sizeof(T) bytes at offset into *out (T a trivially copyable record, as
  // laid out on the wire); false when they do not fit.
  template <typename T>
  bool copy(size_t offset, T* out) const {
    static_assert(std::is_trivially_copyable_v<T>);
    if (!holds(offset, sizeof(T))) return false;
    __builtin_memcpy(out, data_ + offset, sizeof(T));
    return true;
  }

  // Whether the view starts with the length bytes at prefix.
  bool starts_with(const void* prefix, size_t length) const {
    return length <= size_ && (length == 0 || __builtin_memcmp(data_, prefix, length) == 0);
  }

 private:
  template <typename V, typename F>
  constexpr bool get(size_t offset, size_t width, V* v, F load) const {
    if (!holds(offset, width)) return false;
    *v = load(data_ + offset);
    return true;
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// heap_ptr: owns one block of the runtime heap (rt::malloc) and frees it with rt::free when
// it goes out of scope, so that a routine with several allocations and early returns frees
// each block once, in reverse order of set-up. Move-only; release() hands the block over.
#pragma once

#include <utility>

#include "runtime/runtime.h"

namespace tessaro {

template <typename T>
class heap_ptr {
 public:
  heap_ptr() = default;
  explicit heap_ptr(T* pointer) : pointer_(pointer) {}
  heap_ptr(const heap_ptr&) = delete;
  heap_ptr& operator=(const heap_ptr&) = delete;
  heap_ptr(heap_ptr&& other) : pointer_(other.release()) {}
  heap_ptr& operator=(heap_ptr&& other) {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~heap_ptr() { reset(); }

  // A new block of size bytes, zero-filled; check get() for failure.
  static heap_ptr allocate_zeroed(UINTN size) {
    T* p = static_cast<T*>(rt::malloc(size));
    if (p) __builtin_memset(p, 0, size);
    return heap_ptr(p);
  }

  T* get() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  T* release() { return std::exchange(pointer_, nullptr); }
  void reset(T* pointer = nullptr) { rt::free(std::exchange(pointer_, pointer)); }

 private:
  T* pointer_ = nullptr;
};

}  // namespace tessaro

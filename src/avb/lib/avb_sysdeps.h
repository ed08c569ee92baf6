// The verification library's system primitives: pool memory, printing through the
// loader's log, the library's error-report format and the fatal stop.
#pragma once

#include <cstddef>
#include <utility>

// A pool allocation of boot-services data, or null.
void* avb_alloc(size_t size);
// The same, zero-filled.
void* avb_alloc_zero(size_t size);
// Releases a block of avb_alloc (null is ignored). A refusal of the firmware is shown on
// the console ("Warning: Bad avb_free: %r\n") and followed by a 3-second stall.
void avb_free(void* pointer);

// How avb_ptr releases a plain block.
struct avb_free_block {
  void operator()(const void* pointer) const { avb_free(const_cast<void*>(pointer)); }
};

// Owns one block of avb_alloc (or a record with its own release, given as Release) and
// releases it when it goes out of scope. Move-only; release() hands the block over.
template <typename T, typename Release = avb_free_block>
class avb_ptr {
 public:
  avb_ptr() = default;
  explicit avb_ptr(T* pointer) : pointer_(pointer) {}
  avb_ptr(const avb_ptr&) = delete;
  avb_ptr& operator=(const avb_ptr&) = delete;
  avb_ptr(avb_ptr&& other) : pointer_(other.release()) {}
  avb_ptr& operator=(avb_ptr&& other) {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~avb_ptr() { reset(); }

  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  T& operator[](size_t i) const { return pointer_[i]; }
  explicit operator bool() const { return pointer_ != nullptr; }
  T* release() { return std::exchange(pointer_, nullptr); }
  void reset(T* pointer = nullptr) {
    T* old = std::exchange(pointer_, pointer);
    if (old) Release()(old);
  }

 private:
  T* pointer_ = nullptr;
};

// Prints ASCII text through the loader's log; text that is not ASCII is skipped.
void avb_print(const char* text);
// Prints every piece up to the terminating null, each like avb_print.
void avb_print_list(const char* text, ...);

// One report: the base name of file, ":", the decimal line, the marker (": ERROR: ",
// ": DEBUG: ", ": FATAL: "), then the pieces up to the terminating null.
void avb_report_list(const char* file, int line, const char* marker, ...);

// Prints "\nABORTING...\n" and stops the loader for good.
[[noreturn]] void avb_abort();
// A fatal library report ("<source base name>:<line>: FATAL: <message>"), then avb_abort.
[[noreturn]] void avb_fatal_report(const char* file, int line, const char* message);

#define avb_error(...) avb_report_list(__FILE__, __LINE__, ": ERROR: ", __VA_ARGS__, nullptr)
#define avb_debug(...) avb_report_list(__FILE__, __LINE__, ": DEBUG: ", __VA_ARGS__, nullptr)
#define avb_fatal(message) avb_fatal_report(__FILE__, __LINE__, message)

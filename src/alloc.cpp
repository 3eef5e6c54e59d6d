// Running out of memory ends the process at once, after one line on standard error.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// Formats into a fixed 64-byte stack buffer and writes with a raw write call, so reporting the
// failure needs no heap. The longest message, with a 20-digit size, is 55 bytes and fits. The
// write result is discarded before abort.
[[noreturn]] void allocation_failed(std::size_t size) {
  char line[64];
  int n = std::snprintf(line, sizeof line, "memory allocation of %zu bytes failed\n", size);
  if (n > 0) (void)!::write(STDERR_FILENO, line, static_cast<size_t>(n));
  std::abort();
}

void* allocate(std::size_t size) {
  // A zero-byte request becomes one byte, so every successful new returns a distinct non-null
  // pointer.
  if (size == 0) size = 1;
  if (void* p = std::malloc(size)) return p;
  allocation_failed(size);
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  if (size == 0) size = 1;
  // posix_memalign takes only multiples of the pointer size; any power of two is valid here.
  const std::size_t alignment = std::max(static_cast<std::size_t>(align), sizeof(void*));
  void* p = nullptr;
  // posix_memalign returns zero on success and fills p; any other result goes to the fatal report.
  if (::posix_memalign(&p, alignment, size) == 0) return p;
  allocation_failed(size);
}

}  // namespace

// Every form of new, the nothrow ones included, ends the process on failure instead of throwing or
// returning null. Every delete calls free, which accepts blocks from both malloc and
// posix_memalign.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

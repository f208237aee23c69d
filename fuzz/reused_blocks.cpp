// Large allocations from blocks kept for reuse, in the encoder and pipeline
// targets only (the linker's --wrap of malloc, calloc, realloc and free; see
// CMakeLists.txt). Every call of the dithering stage allocates workspaces of
// about 13 MB per thread (a 12 MB nearest-colour index, an answer cache of
// 128 or 512 KB, a cell memo of 8 or 256 KB) and frees them at its end. AddressSanitizer
// maps each such block afresh, clears and poisons its shadow, and unmaps it
// on free: 1.5 to 2 ms a call, ten times the rest of a small job. Here a
// block of 256 KB or more is taken from the blocks of its size made before,
// each in a mapping of its own that ends at an inaccessible page, so that a
// read or write past its end still stops the run (a SIGSEGV, which libFuzzer
// reports). What is given up is the check of a use after free of these
// blocks: making a given-back block inaccessible cost a quarter of the
// inputs run, and the workspaces live in the records of one call. Smaller
// blocks, and every allocation of the libraries the target loads, stay with
// AddressSanitizer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" void *__real_malloc(size_t size);
extern "C" void *__real_calloc(size_t count, size_t size);
extern "C" void *__real_realloc(void *p, size_t size);
extern "C" void __real_free(void *p);

namespace {

constexpr size_t SMALLEST = 256 * 1024;
constexpr size_t MOST_BLOCKS = 256;
constexpr size_t PAGE = 4096;
constexpr size_t ALIGNMENT = 16;  // as malloc's

struct block {
  unsigned char *region;  // the mapping: the block's pages, then one guard page
  size_t pages_size;      // the block's pages
  unsigned char *start;   // what the caller gets: ends at the guard page
  size_t size;
  bool in_use;
};

struct block_store {
  std::mutex mutex;
  block blocks[MOST_BLOCKS];
  size_t count = 0;
};

block_store &store() {
  static block_store s;
  return s;
}

size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "reused_blocks: %s\n", what);
  std::abort();
}

// A block of exactly `size` bytes, or null when none can be had (the caller
// then asks AddressSanitizer).
void *take(size_t size) {
  block_store &s = store();
  const std::lock_guard<std::mutex> lock(s.mutex);
  for (size_t i = 0; i < s.count; ++i) {
    block &b = s.blocks[i];
    if (b.in_use || b.size != size) continue;
    b.in_use = true;
    return b.start;
  }
  if (s.count == MOST_BLOCKS) return nullptr;
  const size_t pages_size = round_up(size, PAGE);
  void *region = mmap(nullptr, pages_size + PAGE, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return nullptr;
  auto *bytes = static_cast<unsigned char *>(region);
  if (mprotect(bytes + pages_size, PAGE, PROT_NONE) != 0) fail("mprotect failed");
  block &b = s.blocks[s.count++];
  b.region = bytes;
  b.pages_size = pages_size;
  b.start = bytes + pages_size - round_up(size, ALIGNMENT);
  b.size = size;
  b.in_use = true;
  return b.start;
}

// True when `p` was one of these blocks, now given back.
bool give_back(void *p) {
  block_store &s = store();
  const std::lock_guard<std::mutex> lock(s.mutex);
  for (size_t i = 0; i < s.count; ++i) {
    block &b = s.blocks[i];
    if (b.start != p) continue;
    if (!b.in_use) fail("a block given back twice");
    b.in_use = false;
    return true;
  }
  return false;
}

size_t size_of(const void *p) {
  block_store &s = store();
  const std::lock_guard<std::mutex> lock(s.mutex);
  for (size_t i = 0; i < s.count; ++i)
    if (s.blocks[i].start == p && s.blocks[i].in_use) return s.blocks[i].size;
  return 0;
}

}  // namespace

extern "C" void *__wrap_malloc(size_t size) {
  if (size >= SMALLEST)
    if (void *p = take(size)) return p;
  return __real_malloc(size);
}

extern "C" void *__wrap_calloc(size_t count, size_t size) {
  if (count != 0 && size > SIZE_MAX / count) return __real_calloc(count, size);
  const size_t total = count * size;
  if (total >= SMALLEST)
    if (void *p = take(total)) return std::memset(p, 0, total);
  return __real_calloc(count, size);
}

extern "C" void *__wrap_realloc(void *p, size_t size) {
  const size_t old_size = p != nullptr ? size_of(p) : 0;
  if (old_size == 0) return __real_realloc(p, size);
  void *moved = __wrap_malloc(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, p, old_size < size ? old_size : size);
  give_back(p);
  return moved;
}

extern "C" void __wrap_free(void *p) {
  if (p != nullptr && give_back(p)) return;
  __real_free(p);
}

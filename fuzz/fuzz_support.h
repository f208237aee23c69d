// What the GIF fuzz targets share: the input put in a file for the program's
// own loader, a size estimate that keeps slow inputs out, and the checks
// every loaded animation must pass.
//
// The reader and the encoder print reports on standard output and progress
// on standard error. Standard output is sent to /dev/null here (libFuzzer
// never writes there); run the targets with -close_fd_mask=2 (the scripts
// do) to drop the progress lines while keeping libFuzzer's and the
// sanitizers' reports.
#ifndef BRUNDAL_FUZZ_SUPPORT_H
#define BRUNDAL_FUZZ_SUPPORT_H

#include <allegro.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "gif_anim.h"

namespace fuzz_support {

inline void quiet_stdout() {
  static const bool done = [] { return std::freopen("/dev/null", "w", stdout) != nullptr; }();
  (void)done;
}

// The file an input is put in for the program's loaders, which read named
// files: an anonymous file in memory (memfd), one per process, rewritten for
// every input and named by its /proc/self/fd entry. Nothing is ever made in
// a folder, so no campaign leaves files behind, not even one that crashed
// (libFuzzer keeps the input itself as its artifact), and processes side by
// side (-fork, -jobs) each have their own.
class input_file {
 public:
  input_file() : fd_(memfd_create("brundal-fuzz-input", MFD_CLOEXEC)) {
    if (fd_ >= 0) path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~input_file() {
    if (fd_ >= 0) close(fd_);
  }
  input_file(const input_file &) = delete;
  input_file &operator=(const input_file &) = delete;

  // Makes the file hold exactly these bytes; false when it could not.
  bool hold(const uint8_t *data, size_t size) {
    if (fd_ < 0 || ftruncate(fd_, 0) != 0) return false;
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  const char *path() const { return path_.c_str(); }

 private:
  int fd_;
  std::string path_;
};

// What a GIF file declares: the pixels the reader would allocate for it (the
// canvas plus every image descriptor's width x height) and its images,
// found by the same block walk the reader makes (graphic control extensions
// taken as 1 + 4 bytes whatever their size byte says, other blocks skipped
// by their size byte, then sub-blocks). It may count more than the reader
// allocates (images past the pre-scan's count are stepped over), never fewer
// while the walks agree.
//
// Inputs over a target's caps are left out only because they are slow: the
// canvas and every frame are cleared, blitted and decoded pixel by pixel,
// so a 60 KB input naming 10^9 pixels takes seconds, and each image costs a
// bitmap and a pass of the encoder. Reading at such sizes is the business of
// the reader's own limit on the pixels it allocates and of its tests; the
// fuzzer looks for faults in what the bytes say, which show at any size.
struct declared_size {
  uint64_t pixels = 0;
  uint64_t images = 0;
};

inline declared_size declared_size_of(const uint8_t *data, size_t size) {
  size_t pos = 0;
  bool ended = false;
  auto get = [&]() -> int {
    if (pos < size) return data[pos++];
    ended = true;
    return -1;
  };
  auto skip = [&](size_t n) {
    if (n > size - pos) {
      pos = size;
      ended = true;
    } else {
      pos += n;
    }
  };
  auto u16 = [&]() {
    const int lo = get(), hi = get();
    return static_cast<uint64_t>((lo & 0xFF) | ((hi & 0xFF) << 8));
  };
  auto skip_sub_blocks = [&]() {
    for (int n = get(); n > 0; n = get()) skip(static_cast<size_t>(n));
  };
  skip(6);
  const uint64_t width = u16(), height = u16();
  const int flags = get();
  skip(2);
  if (flags >= 0 && (flags & 0x80)) skip(3u << ((flags & 7) + 1));
  declared_size declared;
  if (ended) return declared;  // the loader fails before allocating
  declared.pixels = width * height;
  for (int c = get(); c >= 0 && c != 0x3B; c = get()) {
    if (c == 0x21) {
      if (get() == 0xF9)
        skip(5);
      else if (const int n = get(); n >= 0)
        skip(static_cast<size_t>(n));
      skip_sub_blocks();
    } else if (c == 0x2C) {
      skip(4);
      const uint64_t w = u16(), h = u16();
      const int packed = get();
      if (ended) break;
      if (packed & 0x80) skip(3u << ((packed & 7) + 1));
      if (get() < 0) break;
      declared.pixels += w * h;
      ++declared.images;
      skip_sub_blocks();
    }
  }
  return declared;
}

// What every animation the loader returns must be: frames that each hold a
// bitmap of their own size (the screen's, coalesced), a palette slot that
// exists or -1, and pixels that can all be read.
inline void check_anim(const gif_anim &anim) {
  FUZZ_CHECK(anim.num_frames >= 0);
  FUZZ_CHECK(anim.num_palettes >= 1);
  FUZZ_CHECK(anim.palettes != nullptr);
  FUZZ_CHECK(anim.num_frames == 0 || anim.frames != nullptr);
  unsigned sum = 0;
  for (int32_t i = 0; i < anim.num_frames; ++i) {
    const gif_frame &frame = anim.frames[i];
    FUZZ_CHECK(frame.bmp != nullptr);
    // Coalesced frames are the whole screen, whatever their image's size.
    const int w = anim.coalesced ? anim.width : frame.w;
    const int h = anim.coalesced ? anim.height : frame.h;
    FUZZ_CHECK(frame.bmp->w == w && frame.bmp->h == h);
    FUZZ_CHECK(frame.pal >= -1 && frame.pal < anim.num_palettes);
    FUZZ_CHECK(frame.trans >= -1 && frame.trans <= 255);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) sum += frame.bmp->line[y][x];
  }
  if (anim.coalesced) {
    FUZZ_CHECK(anim.source.transparent >= -1 && anim.source.transparent <= 255);
    // Reduced colours fill 255 entries, and one is transparent.
    FUZZ_CHECK(!anim.source.reduced ||
               (anim.source.shown_colours > 255 && anim.source.transparent >= 0));
    // Otherwise a free entry, or the global table's own indices, when the
    // colours fit.
    FUZZ_CHECK(anim.source.reduced || anim.source.shown_colours <= 256);
  }
  // Every pixel was read (and so checked by the sanitizers); keep the reads.
  volatile unsigned sink = sum;
  (void)sink;
}

// Two loads of the same file made the same animation: records, colour
// tables, source palette and every pixel (null both, or neither).
inline void check_same_anim(const gif_anim *a, const gif_anim *b) {
  FUZZ_CHECK((a == nullptr) == (b == nullptr));
  if (a == nullptr) return;
  FUZZ_CHECK(a->num_frames == b->num_frames && a->num_palettes == b->num_palettes);
  FUZZ_CHECK(a->width == b->width && a->height == b->height && a->coalesced == b->coalesced);
  FUZZ_CHECK(std::memcmp(a->palettes, b->palettes, 768 * static_cast<size_t>(a->num_palettes)) == 0);
  FUZZ_CHECK(std::memcmp(&a->source, &b->source, sizeof a->source) == 0);
  for (int32_t i = 0; i < a->num_frames; ++i) {
    const gif_frame &f = a->frames[i], &g = b->frames[i];
    FUZZ_CHECK(f.pos[0] == g.pos[0] && f.pos[1] == g.pos[1] && f.w == g.w && f.h == g.h);
    FUZZ_CHECK(f.pal == g.pal && f.trans == g.trans && f.delay == g.delay);
    FUZZ_CHECK(f.bmp->w == g.bmp->w && f.bmp->h == g.bmp->h);
    for (int y = 0; y < f.bmp->h; ++y)
      FUZZ_CHECK(std::memcmp(f.bmp->line[y], g.bmp->line[y], static_cast<size_t>(f.bmp->w)) == 0);
  }
}

}  // namespace fuzz_support

#endif

// Decoding benchmark: on each GIF given, decodes every frame, indexed, with
// a copy of each frame kept, by three decoders side by side:
//   ours    gif_load_anim, the whole reader: pre-scan, LZW, compositing onto
//           the canvas and each frame's own bitmap (its reports silenced);
//   giflib  DGifSlurp, which keeps every image's raster (no compositing);
//   wuffs   its GIF decoder into an indexed pixel buffer (the canvas), each
//           frame's rectangle copied out into a buffer of its own.
// Each is timed from the file's name to the frames in memory (wuffs reads
// the file whole first; freeing is not timed). Prints the best of --repeat
// runs in nanoseconds per frame pixel (the sum of every image's width x
// height) and the ratios wuffs/ours and giflib/ours: above 1, ours is faster.
//
// Each run is a fresh child process, as the program's one load is: the
// decoders' memory comes fresh from the system, page faults included. Run
// in one process, the runs after the first reuse freed memory or not
// depending on the allocator's state (on this kind of virtual machine a
// page fault costs about as much as decoding a few thousand pixels), so
// the figures would measure the heap's history. --warm runs them in this
// process all the same, to see the decoding alone.
#include <fcntl.h>
#include <gif_lib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gif_anim.h"
#include "platform.h"

#define WUFFS_IMPLEMENTATION
#define WUFFS_CONFIG__MODULES
#define WUFFS_CONFIG__MODULE__BASE
#define WUFFS_CONFIG__MODULE__GIF
#define WUFFS_CONFIG__MODULE__LZW
#include "wuffs-v0.4.c"

namespace {

using clock_type = std::chrono::steady_clock;

const char USAGE[] =
    "usage: bench_decode [--repeat N] [--threads N] [--warm] file.gif...\n"
    "  Decodes every frame of each GIF, indexed, with a copy of each frame, by\n"
    "  our reader, giflib and wuffs; prints the best of N runs (default 5) in\n"
    "  nanoseconds per frame pixel, the ratios wuffs/ours and giflib/ours, and\n"
    "  each decoder's peak resident memory. Every run is a fresh process;\n"
    "  --warm runs them all in this one, reusing its memory. --threads lets our\n"
    "  reader decode on N threads (default 1; the others decode on one).\n";

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Sends standard output to /dev/null while alive: the reader's reports are
// not part of decoding.
class silence {
 public:
  silence() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~silence() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  silence(const silence &) = delete;
  silence &operator=(const silence &) = delete;

 private:
  int saved_;
};

// One decode's outcome: how long it took, and the frames and frame pixels
// it gave (to check that the three decoders agree).
struct decode_run {
  bool ok = false;
  double seconds = 0;
  long frames = 0;
  uint64_t pixels = 0;
  long peak_kib = 0;  // the run's process, when it had one of its own
};

decode_run decode_ours(const char *path, uint32_t threads) {
  decode_run run;
  gif_anim *anim;
  {
    const silence quiet;
    const clock_type::time_point start = clock_type::now();
    gif_read_options options;
    options.threads = threads;
    gif_load_anim_file(path, &anim, options);
    run.seconds = seconds_since(start);
  }
  if (anim == nullptr) return run;
  run.ok = true;
  run.frames = anim->num_frames;
  for (int i = 0; i < anim->num_frames; ++i)
    run.pixels += uint64_t{anim->frames[i].w} * anim->frames[i].h;
  gif_free_anim(anim);
  return run;
}

decode_run decode_giflib(const char *path, uint32_t) {
  decode_run run;
  const clock_type::time_point start = clock_type::now();
  int error = 0;
  GifFileType *gif = DGifOpenFileName(path, &error);
  if (gif == nullptr) return run;
  run.ok = DGifSlurp(gif) == GIF_OK;
  run.seconds = seconds_since(start);
  run.frames = gif->ImageCount;
  for (int i = 0; i < gif->ImageCount; ++i) {
    const GifImageDesc &d = gif->SavedImages[i].ImageDesc;
    run.pixels += uint64_t(d.Width) * uint64_t(d.Height);
  }
  DGifCloseFile(gif, &error);
  return run;
}

bool read_whole_file(const char *path, std::vector<uint8_t> *bytes) {
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  bytes->clear();
  uint8_t chunk[1 << 16];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
    bytes->insert(bytes->end(), chunk, chunk + n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};
using heap_bytes = std::unique_ptr<uint8_t[], free_deleter>;

heap_bytes allocate(size_t size) {
  return heap_bytes(static_cast<uint8_t *>(std::malloc(size > 0 ? size : 1)));
}

bool is_ok(wuffs_base__status status) { return wuffs_base__status__is_ok(&status); }

// Frames that wuffs decodes; kept until the run is timed, as the others'.
struct wuffs_frames {
  std::vector<heap_bytes> copies;
};

bool wuffs_decode_frames(const std::vector<uint8_t> &file, decode_run *run,
                         wuffs_frames *kept) {
  const heap_bytes decoder_memory = allocate(sizeof__wuffs_gif__decoder());
  auto *decoder = reinterpret_cast<wuffs_gif__decoder *>(decoder_memory.get());
  if (decoder == nullptr ||
      !is_ok(wuffs_gif__decoder__initialize(
          decoder, sizeof__wuffs_gif__decoder(), WUFFS_VERSION,
          WUFFS_INITIALIZE__LEAVE_INTERNAL_BUFFERS_UNINITIALIZED)))
    return false;
  wuffs_base__io_buffer src = wuffs_base__ptr_u8__reader(
      const_cast<uint8_t *>(file.data()), file.size(), true);
  wuffs_base__image_config config;
  if (!is_ok(wuffs_gif__decoder__decode_image_config(decoder, &config, &src)))
    return false;
  const uint32_t width = wuffs_base__pixel_config__width(&config.pixcfg);
  const uint32_t height = wuffs_base__pixel_config__height(&config.pixcfg);
  wuffs_base__pixel_config__set(&config.pixcfg, WUFFS_BASE__PIXEL_FORMAT__INDEXED__BGRA_BINARY,
                                WUFFS_BASE__PIXEL_SUBSAMPLING__NONE, width, height);
  const size_t canvas_size = WUFFS_BASE__PIXEL_FORMAT__INDEXED__PALETTE_BYTE_LENGTH +
                             size_t{width} * size_t{height};
  const heap_bytes canvas = allocate(canvas_size);
  if (canvas == nullptr) return false;
  std::memset(canvas.get(), 0, canvas_size);
  wuffs_base__pixel_buffer buffer;
  if (!is_ok(wuffs_base__pixel_buffer__set_from_slice(
          &buffer, &config.pixcfg, wuffs_base__make_slice_u8(canvas.get(), canvas_size))))
    return false;
  const uint64_t work_size = wuffs_gif__decoder__workbuf_len(decoder).max_incl;
  const heap_bytes work = allocate(static_cast<size_t>(work_size));
  const wuffs_base__table_u8 plane = wuffs_base__pixel_buffer__plane(&buffer, 0);

  for (;;) {
    wuffs_base__frame_config frame;
    wuffs_base__status status = wuffs_gif__decoder__decode_frame_config(decoder, &frame, &src);
    if (status.repr == wuffs_base__note__end_of_data) break;
    if (!is_ok(status)) return false;
    status = wuffs_gif__decoder__decode_frame(
        decoder, &buffer, &src, WUFFS_BASE__PIXEL_BLEND__SRC,
        wuffs_base__make_slice_u8(work.get(), static_cast<size_t>(work_size)), nullptr);
    if (!is_ok(status)) return false;
    const wuffs_base__rect_ie_u32 r = wuffs_base__frame_config__bounds(&frame);
    const size_t w = r.max_excl_x - r.min_incl_x, h = r.max_excl_y - r.min_incl_y;
    heap_bytes copy = allocate(w * h);
    if (copy == nullptr) return false;
    for (size_t y = 0; y < h; ++y)
      std::memcpy(copy.get() + y * w, plane.ptr + (r.min_incl_y + y) * plane.stride + r.min_incl_x,
                  w);
    kept->copies.push_back(std::move(copy));
    ++run->frames;
    run->pixels += uint64_t{w} * h;
  }
  return true;
}

decode_run decode_wuffs(const char *path, uint32_t) {
  decode_run run;
  wuffs_frames kept;
  std::vector<uint8_t> file;
  const clock_type::time_point start = clock_type::now();
  run.ok = read_whole_file(path, &file) && wuffs_decode_frames(file, &run, &kept);
  run.seconds = seconds_since(start);
  return run;
}

// The fastest of a decoder's runs; failed when any run failed.
// Runs `decode` in a child process and brings back its outcome and the
// child's peak resident memory.
decode_run in_fresh_process(decode_run (*decode)(const char *, uint32_t), const char *path,
                            uint32_t threads) {
  decode_run run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return run;
  }
  if (pid == 0) {
    close(fds[0]);
    const decode_run result = decode(path, threads);
    const bool sent = write(fds[1], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  const bool received = read(fds[0], &run, sizeof run) == static_cast<ssize_t>(sizeof run);
  close(fds[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      !received)
    return decode_run{};
  run.peak_kib = usage.ru_maxrss;
  return run;
}

struct best_of {
  bool failed = false;
  bool any = false;
  decode_run best;
  void add(const decode_run &run) {
    if (!run.ok) failed = true;
    if (run.ok && (!any || run.seconds < best.seconds)) best = run;
    any = any || run.ok;
  }
};

bool parse_count(const char *text, int *value) {
  char *end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || n < 1 || n > 1000000) return false;
  *value = static_cast<int>(n);
  return true;
}

std::string base_name(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A peak resident size in KiB, as MiB (any size below 2^53 KiB converts exactly).
double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char **argv) {
  int repeat = 5;
  bool warm = false;
  uint32_t threads = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (arg == "--repeat") {
      if (i + 1 >= argc || !parse_count(argv[i + 1], &repeat)) {
        std::fprintf(stderr, "bench_decode: --repeat needs a count from 1 to 1000000\n%s", USAGE);
        return 2;
      }
      ++i;
    } else if (arg == "--threads") {
      int count = 0;
      if (i + 1 >= argc || !parse_count(argv[i + 1], &count)) {
        std::fprintf(stderr, "bench_decode: --threads needs a count from 1 to 1000000\n%s", USAGE);
        return 2;
      }
      threads = static_cast<uint32_t>(count);
      ++i;
    } else if (arg == "--warm") {
      warm = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "bench_decode: unknown option %s\n%s", arg.c_str(), USAGE);
      return 2;
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "bench_decode: no GIF file given\n%s", USAGE);
    return 2;
  }
  brundal_start_library();

  std::printf("decoding every frame, indexed, with a copy of each; best of %d runs, %s; ours on %u thread%s\n",
              repeat, warm ? "all in one process" : "each in a fresh process", threads,
              threads == 1 ? "" : "s");
  std::printf("%-36s %6s %9s | %-24s | %-10s %-11s | %s\n", "", "", "",
              "ns per pixel", "ratios", "", warm ? "" : "peak MiB");
  std::printf("%-36s %6s %9s | %7s %8s %7s | %10s %11s |%s\n", "file", "frames", "pixels",
              "ours", "giflib", "wuffs", "wuffs/ours", "giflib/ours",
              warm ? "" : "   ours giflib  wuffs");
  const auto run = [warm, threads](decode_run (*decode)(const char *, uint32_t),
                                   const std::string &path) {
    return warm ? decode(path.c_str(), threads) : in_fresh_process(decode, path.c_str(), threads);
  };
  int status = 0;
  for (const std::string &path : files) {
    best_of ours, giflib, wuffs;
    // Interleaved, so that a change in the machine's load weighs on all three.
    for (int r = 0; r < repeat; ++r) {
      ours.add(run(decode_ours, path));
      giflib.add(run(decode_giflib, path));
      wuffs.add(run(decode_wuffs, path));
    }
    const std::string name = base_name(path);
    if (ours.failed || giflib.failed || wuffs.failed) {
      std::printf("%-36s cannot be decoded by%s%s%s\n", name.c_str(), ours.failed ? " ours" : "",
                  giflib.failed ? " giflib" : "", wuffs.failed ? " wuffs" : "");
      status = 1;
      continue;
    }
    const double pixels = static_cast<double>(std::max<uint64_t>(ours.best.pixels, 1));
    std::printf("%-36s %6ld %9llu | %7.3f %8.3f %7.3f | %10.2f %11.2f |", name.c_str(),
                ours.best.frames, static_cast<unsigned long long>(ours.best.pixels),
                1e9 * ours.best.seconds / pixels, 1e9 * giflib.best.seconds / pixels,
                1e9 * wuffs.best.seconds / pixels, wuffs.best.seconds / ours.best.seconds,
                giflib.best.seconds / ours.best.seconds);
    if (!warm)
      std::printf(" %6.1f %6.1f %6.1f", mib(ours.best.peak_kib), mib(giflib.best.peak_kib),
                  mib(wuffs.best.peak_kib));
    std::printf("\n");
    if (giflib.best.frames != ours.best.frames || wuffs.best.frames != ours.best.frames)
      std::printf("%-36s   (frames: giflib %ld, wuffs %ld)\n", "", giflib.best.frames,
                  wuffs.best.frames);
  }
  return status;
}

// Benchmark program: the program's stages side by side with their
// yardsticks, in one process, as ratios of medians over interleaved runs.
//   - Per-run costs that do not grow with the input: the library's start,
//     the palette, the encoder's set-up and one file, on a one-pixel frame.
//   - The dithering stage against the straightforward reference, and its
//     scaling over thread counts.
//   - The write path (our PCX encoder, temporary file, writes, rename), on
//     one thread and on the pool's count (large frames in bands over the
//     threads, as the program now writes them, and every frame whole on
//     one thread, as it wrote them before), against its floor: the same
//     temporary file, one write and rename per file on one thread, with
//     the bytes made beforehand; and the encoding alone against the
//     graphics library's PCX writer.
// Run with --help for the options.
#include <allegro.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dither_work.h"
#include "frame_encoding.h"
#include "frame_output.h"
#include "gif_anim.h"
#include "platform.h"
#include "quorvel.h"
#include "quorvel_reference.h"

namespace fs = std::filesystem;

namespace {

using clock_type = std::chrono::steady_clock;

const char USAGE[] =
    "usage: bench_brundal [options] file.gif...\n"
    "  --repeat N        interleaved runs of each measurement; medians are shown (default 3)\n"
    "  --palette FILE    the target palette (default: the example's pal.pcx)\n"
    "  --threads N       the largest thread count of the dithering stage\n"
    "                    (default: the machine's hardware threads)\n"
    "  --skip-reference  leave the straightforward reference out (for profiling)\n"
    "  --help            print this text and exit\n";

struct options {
  int repeat = 3;
  unsigned threads = 0;  // 0: the machine's
  bool skip_reference = false;
  std::string palette_path = std::string(BRUNDAL_EXAMPLE_DIR) + "/pal.pcx";
  std::vector<std::string> files;
};

// Reads a whole positive number, or returns false.
bool parse_count(const char *text, long *value) {
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 100000) return false;
  *value = v;
  return true;
}

// Returns -1 to go on, or the exit status.
int parse_options(int argc, char **argv, options *opts) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    long value = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    } else if ((arg == "--repeat" || arg == "--threads") && has_value) {
      if (!parse_count(argv[++i], &value)) {
        std::fprintf(stderr, "bench_brundal: %s needs a whole number from 1, not \"%s\"\n",
                     arg.c_str(), argv[i]);
        return 2;
      }
      if (arg == "--repeat")
        opts->repeat = static_cast<int>(value);
      else
        opts->threads = static_cast<unsigned>(value);
    } else if (arg == "--palette" && has_value) {
      opts->palette_path = argv[++i];
    } else if (arg == "--skip-reference") {
      opts->skip_reference = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "bench_brundal: unknown option or missing value: %s\n%s", arg.c_str(),
                   USAGE);
      return 2;
    } else {
      opts->files.push_back(arg);
    }
  }
  if (opts->files.empty()) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  return -1;
}

// Sends standard output and standard error to /dev/null while alive, so the
// stages' reports do not weigh on the timings.
class silence {
 public:
  silence() {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
  }
  ~silence() {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
  }
  silence(const silence &) = delete;
  silence &operator=(const silence &) = delete;

 private:
  int saved_out_, saved_err_;
};

// Makes a fresh empty folder the working folder while alive, and removes it
// afterwards; the writes land there as a run's would.
class scratch_folder {
 public:
  scratch_folder() : previous_(fs::current_path()) {
    std::string pattern = (fs::temp_directory_path() / "bench_brundal.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("bench_brundal: mkdtemp");
      std::exit(1);
    }
    path_ = pattern;
    fs::current_path(path_);
  }
  ~scratch_folder() {
    fs::current_path(previous_);
    fs::remove_all(path_);
  }
  scratch_folder(const scratch_folder &) = delete;
  scratch_folder &operator=(const scratch_folder &) = delete;

 private:
  fs::path previous_, path_;
};

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

template <typename F>
double seconds_of(F &&run) {
  const auto start = clock_type::now();
  run();
  return seconds_since(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms(double seconds) { return seconds * 1e3; }

// ------------------------------------------------------------ dithering

struct frame_pixels {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t *> rows;
};

// Copies of the decoded frames that a dithering run may overwrite, and the
// context's records over them.
struct frame_set {
  std::vector<frame_pixels> frames;
  std::vector<quorvel_frame> records;
  quorvel_direction direction{};
};

void load_frames(const gif_anim &anim, frame_set *set) {
  set->frames.resize(static_cast<size_t>(anim.num_frames));
  for (int i = 0; i < anim.num_frames; ++i) {
    const BITMAP *bmp = anim.frames[i].bmp;
    frame_pixels &f = set->frames[static_cast<size_t>(i)];
    const size_t w = static_cast<size_t>(bmp->w), h = static_cast<size_t>(bmp->h);
    f.width = bmp->w;
    f.height = bmp->h;
    f.pixels.resize(w * h);
    f.rows.resize(h);
    for (size_t y = 0; y < h; ++y) {
      std::memcpy(f.pixels.data() + y * w, bmp->line[y], w);
      f.rows[y] = f.pixels.data() + y * w;
    }
  }
}

void point_context(frame_set *set, quorvel_context *context) {
  set->records.assign(set->frames.size() + 1, quorvel_frame{});
  for (size_t i = 0; i < set->frames.size(); ++i) {
    set->records[i].width = set->frames[i].width;
    set->records[i].height = set->frames[i].height;
    set->records[i].rows = set->frames[i].rows.data();
  }
  set->direction.frames = set->records.data();
  context->num_directions = 1;
  context->num_frames = static_cast<uint32_t>(set->frames.size());
  context->directions = &set->direction;
}

bool same_pixels(const frame_set &a, const frame_set &b) {
  for (size_t i = 0; i < a.frames.size(); ++i)
    if (a.frames[i].pixels != b.frames[i].pixels) return false;
  return true;
}

long long pixel_count(const gif_anim &anim) {
  long long n = 0;
  for (int i = 0; i < anim.num_frames; ++i)
    n += static_cast<long long>(anim.frames[i].w) * anim.frames[i].h;
  return n;
}

// One dithering run on fresh copies of the frames; threads 0 runs the
// reference. The context's colour tables are already made.
double time_dither(quorvel_context *context, const gif_anim &anim, unsigned threads,
                   frame_set *out) {
  load_frames(anim, out);
  point_context(out, context);
  quorvel_find_boxes(context);
  const silence quiet;
  return seconds_of([&] {
    if (threads == 0)
      quorvel_reference::dither_direction(context, 0);
    else
      quorvel_dither_direction_threads(context, 0, threads);
  });
}

// The thread counts to measure: 1, 2, 4 and the largest, in order.
std::vector<unsigned> thread_counts(unsigned most) {
  std::vector<unsigned> counts;
  for (unsigned n : {1u, 2u, 4u, most})
    if (n <= most && std::find(counts.begin(), counts.end(), n) == counts.end())
      counts.push_back(n);
  return counts;
}

struct dither_figures {
  double reference = 0;           // seconds
  std::vector<double> by_thread;  // seconds, in thread_counts order
  bool identical = true;
  uint32_t threads_wanted = 1;    // the most threads a run takes for the animation
};

dither_figures bench_dithering(quorvel_context *context, const gif_anim &anim,
                               const options &opts, const std::vector<unsigned> &counts) {
  std::vector<double> reference_times;
  std::vector<std::vector<double>> times(counts.size());
  frame_set expected, got;
  bool identical = true;
  for (int round = 0; round < opts.repeat; ++round) {
    if (!opts.skip_reference) reference_times.push_back(time_dither(context, anim, 0, &expected));
    for (size_t i = 0; i < counts.size(); ++i) {
      times[i].push_back(time_dither(context, anim, counts[i], &got));
      if (opts.skip_reference && round == 0 && i == 0) expected = got;
      identical = identical && same_pixels(expected, got);
    }
  }
  dither_figures figures;
  figures.reference = opts.skip_reference ? 0 : median(reference_times);
  for (const auto &t : times) figures.by_thread.push_back(median(t));
  figures.identical = identical;
  figures.threads_wanted = std::max(1u, quorvel_dither_threads_wanted(context, 0));
  return figures;
}

// ------------------------------------------------------------ write path

uint8_t scale_6_to_8(uint8_t v) { return static_cast<uint8_t>((v << 2) | (v >> 4)); }

// The file the library writes for an 8-bit bitmap, encoded straight from
// its rows: header, run-length rows (runs of at most 63, a count byte before
// a run longer than one or a value from 0xC0 up), the 256-colour palette.
// The storage is sized once for the worst case, then filled by pointer.
void encode_pcx_floor(const BITMAP *bmp, const RGB *palette, std::vector<unsigned char> *out) {
  const size_t w = static_cast<size_t>(bmp->w), h = static_cast<size_t>(bmp->h);
  out->resize(128 + h * std::max<size_t>(2 * w, 1) + 769);
  unsigned char *p = out->data();
  auto put16 = [&p](int v) {
    *p++ = static_cast<unsigned char>(v & 0xFF);
    *p++ = static_cast<unsigned char>((v >> 8) & 0xFF);
  };
  for (int b : {10, 5, 1, 8}) *p++ = static_cast<unsigned char>(b);
  for (int v : {0, 0, bmp->w - 1, bmp->h - 1, 320, 200}) put16(v);
  for (int c = 0; c < 16; ++c)
    for (uint8_t channel : {palette[c].r, palette[c].g, palette[c].b}) *p++ = scale_6_to_8(channel);
  *p++ = 0;
  *p++ = 1;  // one plane
  for (int v : {bmp->w, 1, bmp->w, bmp->h}) put16(v);
  p = std::fill_n(p, 54, 0);
  for (size_t y = 0; y < h; ++y) {
    const uint8_t *row = bmp->line[y];
    if (w == 0) *p++ = 0;  // the library's one byte for an empty row
    for (size_t x = 0; x < w;) {
      const uint8_t value = row[x];
      size_t run = 1;
      while (x + run < w && row[x + run] == value && run < 63) ++run;
      if (run > 1 || (value & 0xC0) == 0xC0) *p++ = static_cast<unsigned char>(0xC0 | run);
      *p++ = value;
      x += run;
    }
  }
  *p++ = 12;
  for (int c = 0; c < 256; ++c)
    for (uint8_t channel : {palette[c].r, palette[c].g, palette[c].b}) *p++ = scale_6_to_8(channel);
  out->resize(static_cast<size_t>(p - out->data()));
}

bool write_all(int fd, const std::vector<unsigned char> &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string frame_name(int l) {
  char name[32];
  std::snprintf(name, sizeof name, "gif_frame%03i.pcx", l);
  return name;
}

// The floor: the same files through the same temporary-file steps, with
// every file's bytes made beforehand, so that only the file system's part
// is timed.
bool save_frames_floor(const std::vector<std::vector<unsigned char>> &files) {
  bool ok = true;
  for (size_t l = 0; l < files.size(); ++l) {
    const std::string name = frame_name(static_cast<int>(l));
    std::string temp_name;
    const int fd = brundal_create_temp_file(name, &temp_name);
    if (fd < 0) return false;
    bool saved = brundal_set_default_mode(fd) && write_all(fd, files[l]);
    saved = close(fd) == 0 && saved;
    saved = saved && brundal_replace_file(temp_name, name);
    if (!saved) brundal_remove_temp_file(temp_name);
    ok = ok && saved;
  }
  return ok;
}

// The graphics library's own PCX writer into memory, as the program used
// it before it had an encoder of its own: a packfile over a byte store
// that already holds the worst case, and the bitmap's pixels read straight
// from its rows rather than through the library's getpixel.
int sink_close(void *) { return 0; }
int sink_getc(void *) { return EOF; }
int sink_ungetc(int, void *) { return EOF; }
long sink_read(void *, long, void *) { return 0; }
int sink_putc(int c, void *userdata) {
  static_cast<std::vector<unsigned char> *>(userdata)->push_back(static_cast<unsigned char>(c));
  return c & 0xFF;
}
long sink_write(const void *p, long n, void *userdata) {
  auto *bytes = static_cast<std::vector<unsigned char> *>(userdata);
  bytes->insert(bytes->end(), static_cast<const unsigned char *>(p),
                static_cast<const unsigned char *>(p) + n);
  return n;
}
int sink_seek(void *, int) { return -1; }
int sink_eof(void *) { return 1; }
int sink_error(void *) { return 0; }
PACKFILE_VTABLE sink_vtable = {sink_close, sink_getc, sink_ungetc, sink_read, sink_putc,
                               sink_write, sink_seek, sink_eof,    sink_error};

int direct_getpixel8(BITMAP *bmp, int x, int y) {
  if (x < 0 || x >= bmp->w || y < 0 || y >= bmp->h) return -1;
  return bmp->line[y][x];
}

bool library_encode(BITMAP *bmp, const RGB *palette, std::vector<unsigned char> *bytes) {
  bytes->clear();
  bytes->reserve(quorvel_pcx_bound(bmp->w, bmp->h));
  GFX_VTABLE *own = bmp->vtable;
  GFX_VTABLE direct = *own;
  direct.getpixel = direct_getpixel8;
  bmp->vtable = &direct;
  PACKFILE *f = pack_fopen_vtable(&sink_vtable, bytes);
  errno = 0;
  const bool ok = f != nullptr && save_pcx_pf(f, bmp, palette) == 0;
  if (f != nullptr) pack_fclose(f);
  bmp->vtable = own;
  return ok;
}

std::vector<unsigned char> read_file(const std::string &path) {
  std::vector<unsigned char> bytes;
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  unsigned char block[65536];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) bytes.insert(bytes.end(), block, block + n);
  std::fclose(f);
  return bytes;
}

// Whether the program's files in the working folder are the floor's bytes.
bool files_match_floor(const gif_anim &anim, const RGB *target, long long *total_bytes) {
  std::vector<unsigned char> bytes;
  *total_bytes = 0;
  for (int l = 0; l < anim.num_frames; ++l) {
    encode_pcx_floor(anim.frames[l].bmp, target, &bytes);
    *total_bytes += static_cast<long long>(bytes.size());
    if (read_file(frame_name(l)) != bytes) return false;
  }
  return true;
}

// `work(worker)` on `threads` threads at once (worker 0 the calling
// thread), timed from when they all start to when the last one is done.
// The threads are made, and each has its own heap arena, beforehand, as
// the pool's threads are there and have allocated before the first frame
// is written.
template <typename F>
double seconds_on_threads(unsigned threads, F &&work) {
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::mutex lock;
  std::condition_variable all_done;
  unsigned finished = 0;
  clock_type::time_point last_done{};
  // A thread out of work sleeps until all are done, as the pool's threads
  // stay, asleep, once the work runs out. The time is taken to the end of
  // the last thread's work, not to its wake-up.
  const auto finish = [&] {
    const clock_type::time_point done = clock_type::now();
    std::unique_lock<std::mutex> guard(lock);
    last_done = std::max(last_done, done);
    if (++finished == threads) all_done.notify_all();
    all_done.wait(guard, [&] { return finished == threads; });
  };
  const auto warm_then_work = [&](uint32_t worker) {
    std::free(std::malloc(4096));
    ++ready;
    while (!go.load()) std::this_thread::yield();
    work(worker);
    finish();
  };
  std::vector<std::thread> others;
  for (unsigned t = 1; t < threads; ++t) others.emplace_back(warm_then_work, t);
  while (ready.load() + 1 < threads) std::this_thread::yield();
  const auto start = clock_type::now();
  go.store(true);
  work(0);
  finish();
  for (std::thread &t : others) t.join();
  return std::chrono::duration<double>(last_done - start).count();
}

// The write path on `threads` threads with every frame whole: each thread
// takes the next frame and writes its file with a worker buffer of its
// own; the files take their names in frame order. This was the program's
// way for every frame before large frames were encoded in bands.
double save_frames_whole_threaded(const gif_anim &anim, const RGB *target, unsigned threads,
                                  bool *saved) {
  const auto start = clock_type::now();
  brundal_frame_files files;
  *saved = brundal_open_frame_files(&files, anim, target, threads);
  if (!*saved) return 0;
  const double opened = seconds_since(start);
  std::atomic<uint32_t> next{0};
  const double written = seconds_on_threads(threads, [&](uint32_t worker) {
    for (uint32_t f = next++; f < static_cast<uint32_t>(anim.num_frames); f = next++)
      brundal_write_frame_file(&files, f, worker);
  });
  const auto report_start = clock_type::now();
  *saved = brundal_report_frame_files(&files);
  return opened + written + seconds_since(report_start);
}

// One frame's share-out in save_frames_threaded.
struct frame_share {
  std::atomic<int> state{0};  // 0 not begun, 1 being begun, 2 begun
  uint32_t pieces = 1;        // bands of four rows, or 1 for a frame taken whole
  bool banded = false;        // its bands are encoded (the files took them)
  std::atomic<uint32_t> next{0}, done{0};
};

// The program's write path on `threads` threads as the dithering's pool
// runs it: a large frame (one the dithering shares out by rows) in bands
// of four rows, each encoded by the next thread free, its file written from
// the top by the threads whose bands come in turn, and finished by the
// thread that finished its last band while the others go on with the next
// frame; a small frame whole, by the next thread free. The frames are
// begun in order, as the dithering begins them, and the files take their
// names in frame order.
double save_frames_threaded(const gif_anim &anim, const RGB *target, unsigned threads,
                            bool *saved) {
  const auto start = clock_type::now();
  brundal_frame_files files;
  *saved = brundal_open_frame_files(&files, anim, target, threads);
  if (!*saved) return 0;
  const uint32_t num_frames = static_cast<uint32_t>(anim.num_frames);
  const std::unique_ptr<frame_share[]> shares(new frame_share[num_frames]);
  const auto begin = [&](uint32_t f) {
    frame_share &share = shares[f];
    int expected = 0;
    if (share.state.compare_exchange_strong(expected, 1)) {
      const BITMAP *bmp = anim.frames[f].bmp;
      const bool large = threads > 1 && uint64_t{static_cast<uint32_t>(bmp->w)} *
                                                static_cast<uint32_t>(bmp->h) >=
                                            2 * QUORVEL_PIXELS_PER_THREAD;
      share.pieces = large ? static_cast<uint32_t>((bmp->h + 3) / 4) : 1;
      share.banded = large && brundal_begin_frame_bands(&files, f, share.pieces);
      share.state.store(2);
    }
    while (share.state.load() != 2) std::this_thread::yield();
  };
  const double opened = seconds_since(start);
  const double written = seconds_on_threads(threads, [&](uint32_t worker) {
    for (uint32_t f = 0; f < num_frames; ++f) {
      frame_share &share = shares[f];
      if (share.state.load() == 2 && share.next.load() >= share.pieces) continue;
      begin(f);
      const int32_t height = anim.frames[f].bmp->h;
      for (uint32_t b = share.next++; b < share.pieces; b = share.next++) {
        if (share.banded) {
          const int32_t first = static_cast<int32_t>(4 * b);
          brundal_encode_frame_band(&files, f, b, first, std::min(height, first + 4), worker);
        }
        if (share.done.fetch_add(1) + 1 == share.pieces) brundal_write_frame_file(&files, f, worker);
      }
    }
  });
  const auto report_start = clock_type::now();
  *saved = brundal_report_frame_files(&files);
  return opened + written + seconds_since(report_start);
}

// The C library's free pages given back to the system. A run of the
// program is one process, whose write path takes fresh pages for its
// buffers and band stores; a measured round here would otherwise find
// them in the pages the round before gave back to the allocator, which
// made harvesters' banded write path a quarter cheaper than in a run
// (2.1 against 2.8 times the floor on this machine).
void give_back_free_pages() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

struct write_figures {
  double ours = 0, floor = 0;  // seconds: the program's write path, the file steps alone
  double ours_threads = 0;     // seconds: the program's write path on the threads given
  double whole_threads = 0;    // seconds: the same with every frame whole on one thread
  double library_encoding = 0, our_encoding = 0;  // seconds: all frames' bytes in memory
  long long bytes = 0;
  bool ok = true;              // every file written, and the same bytes
};

write_figures bench_writing(const gif_anim &anim, const RGB *target, int repeat,
                            unsigned threads) {
  std::vector<double> ours, floor, library_encoding, our_encoding, ours_threads, whole_threads;
  write_figures figures;
  std::vector<std::vector<unsigned char>> files(static_cast<size_t>(anim.num_frames));
  for (int l = 0; l < anim.num_frames; ++l)
    encode_pcx_floor(anim.frames[l].bmp, target, &files[static_cast<size_t>(l)]);
  uint8_t palette[QUORVEL_PCX_PALETTE_BYTES];
  for (int c = 0; c < 256; ++c) {
    palette[3 * c] = scale_6_to_8(target[c].r);
    palette[3 * c + 1] = scale_6_to_8(target[c].g);
    palette[3 * c + 2] = scale_6_to_8(target[c].b);
  }
  std::vector<unsigned char> bytes;
  uint64_t most = 0;
  for (int l = 0; l < anim.num_frames; ++l)
    most = std::max(most, quorvel_pcx_bound(anim.frames[l].bmp->w, anim.frames[l].bmp->h));
  const std::unique_ptr<uint8_t[]> ours_bytes(new uint8_t[most]);
  std::fill_n(ours_bytes.get(), most, uint8_t{0});
  for (int round = 0; round < repeat; ++round) {
    bool same = true;
    library_encoding.push_back(seconds_of([&] {
      for (int l = 0; l < anim.num_frames; ++l) {
        same = library_encode(anim.frames[l].bmp, target, &bytes) && same;
        if (round == 0) same = same && bytes == files[static_cast<size_t>(l)];
      }
    }));
    our_encoding.push_back(seconds_of([&] {
      for (int l = 0; l < anim.num_frames; ++l) {
        const BITMAP *bmp = anim.frames[l].bmp;
        const uint64_t size =
            quorvel_encode_pcx(bmp->line, bmp->w, bmp->h, palette, ours_bytes.get());
        if (round == 0)
          same = same && std::equal(ours_bytes.get(), ours_bytes.get() + size,
                                    files[static_cast<size_t>(l)].begin(),
                                    files[static_cast<size_t>(l)].end());
      }
    }));
    figures.ok = figures.ok && same;
    {
      const scratch_folder folder;
      bool saved = false;
      give_back_free_pages();
      ours.push_back(seconds_of([&] { saved = brundal_save_frames(anim, target); }));
      figures.ok = figures.ok && saved;
      if (round == 0) figures.ok = files_match_floor(anim, target, &figures.bytes) && figures.ok;
    }
    {
      const scratch_folder folder;
      bool saved = false;
      floor.push_back(seconds_of([&] { saved = save_frames_floor(files); }));
      figures.ok = figures.ok && saved;
    }
    {
      const scratch_folder folder;
      bool saved = false;
      give_back_free_pages();
      ours_threads.push_back(save_frames_threaded(anim, target, threads, &saved));
      figures.ok = figures.ok && saved;
      if (round == 0) figures.ok = files_match_floor(anim, target, &figures.bytes) && figures.ok;
    }
    {
      const scratch_folder folder;
      bool saved = false;
      give_back_free_pages();
      whole_threads.push_back(save_frames_whole_threaded(anim, target, threads, &saved));
      figures.ok = figures.ok && saved;
      if (round == 0) figures.ok = files_match_floor(anim, target, &figures.bytes) && figures.ok;
    }
  }
  figures.ours = median(ours);
  figures.ours_threads = median(ours_threads);
  figures.whole_threads = median(whole_threads);
  figures.floor = median(floor);
  figures.library_encoding = median(library_encoding);
  figures.our_encoding = median(our_encoding);
  return figures;
}

// ------------------------------------------------------------ per-run costs

struct setup_figures {
  double palette = 0, encoder = 0, one_file = 0;  // seconds
};

// The work of a run that does not grow with the input, on a one-pixel frame.
setup_figures bench_setup(quorvel_context *context, const options &opts) {
  std::vector<double> palette, encoder, one_file;
  PALETTE target;
  BITMAP *pixel = create_bitmap(1, 1);
  clear_to_color(pixel, 1);
  gif_frame frame{};
  frame.w = frame.h = 1;
  frame.bmp = pixel;
  gif_anim anim{};
  anim.num_frames = 1;
  anim.frames = &frame;
  for (int round = 0; round < std::max(opts.repeat, 5); ++round) {
    palette.push_back(seconds_of([&] { destroy_bitmap(load_pcx(opts.palette_path.c_str(), target)); }));
    quorvel_frame records[1] = {};
    records[0].width = records[0].height = 1;
    records[0].rows = pixel->line;
    quorvel_direction direction{};
    direction.frames = records;
    context->num_directions = 1;
    context->num_frames = 1;
    context->directions = &direction;
    for (int i = 0; i < 256; ++i)
      for (int c = 0; c < 3; ++c)
        context->src_palette[i][c] = context->dst_palette[i][c] =
            static_cast<uint8_t>(4 * (c == 0 ? target[i].r : c == 1 ? target[i].g : target[i].b));
    context->transparent = -1;
    brundal_fill_usable(context->usable);
    {
      const silence quiet;
      encoder.push_back(seconds_of([&] {
        quorvel_find_boxes(context);
        quorvel_map_img2dcc(context);
        quorvel_dither_direction_threads(context, 0, 1);
      }));
    }
    const scratch_folder folder;
    one_file.push_back(seconds_of([&] { brundal_save_frames(anim, target); }));
  }
  destroy_bitmap(pixel);
  return {median(palette), median(encoder), median(one_file)};
}

std::string base_name(const std::string &path) { return path.substr(path.find_last_of('/') + 1); }

quorvel_context g_context;

}  // namespace

int main(int argc, char **argv) {
  const auto process_start = clock_type::now();
  brundal_start_library();
  const double library_start = seconds_since(process_start);

  options opts;
  const int status = parse_options(argc, argv, &opts);
  if (status >= 0) return status;
  const unsigned machine_threads = std::max(1u, std::thread::hardware_concurrency());
  const unsigned most_threads = opts.threads != 0 ? opts.threads : machine_threads;
  const std::vector<unsigned> counts = thread_counts(most_threads);

  PALETTE target;
  BITMAP *palette_image = load_pcx(opts.palette_path.c_str(), target);
  if (palette_image == nullptr) {
    std::fprintf(stderr, "bench_brundal: %s: cannot be loaded as a PCX palette\n",
                 opts.palette_path.c_str());
    return 1;
  }
  destroy_bitmap(palette_image);

  const setup_figures setup = bench_setup(&g_context, opts);
  std::printf("Per-run costs that do not grow with the input (ms, medians)\n");
  std::printf("  library start %.2f | pal.pcx %.2f | encoder set-up on a 1x1 frame %.2f | "
              "one 1x1 frame file %.2f\n\n",
              ms(library_start), ms(setup.palette), ms(setup.encoder), ms(setup.one_file));

  std::vector<gif_anim *> anims;
  std::vector<unsigned> run_threads;  // by file, the threads a run takes for it
  for (const std::string &path : opts.files) {
    gif_anim *anim;
    {
      const silence quiet;
      gif_load_anim_file(path.c_str(), &anim);
    }
    if (anim == nullptr) {
      std::fprintf(stderr, "bench_brundal: %s: cannot be read as a GIF\n", path.c_str());
      return 1;
    }
    anims.push_back(anim);
  }

  bool all_good = true;
  std::printf("Dithering stage (ms, medians of %d; threads up to %u, the machine has %u)\n",
              opts.repeat, most_threads, machine_threads);
  std::printf("%-26s %9s %9s %10s %10s %8s %10s %8s |", "file", "Mpixels", "frame MiB",
              "reference", "ours 1t", "ref/1t", "ours all", "ref/all");
  for (unsigned n : counts) std::printf(" %5ut", n);
  std::printf("\n");
  for (size_t f = 0; f < anims.size(); ++f) {
    const gif_anim &anim = *anims[f];
    brundal_fill_colors(&g_context, target, anim, -1);
    quorvel_map_img2dcc(&g_context);
    const dither_figures d = bench_dithering(&g_context, anim, opts, counts);
    run_threads.push_back(std::min(most_threads, d.threads_wanted));
    all_good = all_good && d.identical;
    const double pixels = static_cast<double>(pixel_count(anim));
    const double frame_mib = (pixels + static_cast<double>(anim.width) * anim.height) / 1048576.0;
    const double one = d.by_thread.front(), all = d.by_thread.back();
    std::printf("%-26s %9.2f %9.1f %10.1f %10.1f %7.1fx %10.1f %7.1fx |",
                base_name(opts.files[f]).c_str(), pixels / 1e6, frame_mib, ms(d.reference), ms(one),
                d.reference / one, ms(all), d.reference / all);
    for (double t : d.by_thread) std::printf(" %5.2fx", one / t);
    std::printf("%s\n", d.identical ? "" : "  OUTPUT DIFFERS");
  }
  std::printf("ref/Nt = reference time / ours on N threads; the columns by thread count are\n"
              "ours on 1 thread / ours on n threads. Frame MiB: the frame bitmaps and the canvas.\n\n");

  std::printf("Write path (ms, medians of %d): the program's (encoding, temporary file,\n"
              "writes, rename, per file) on 1 thread and on the N threads a run takes for\n"
              "the animation (at most %u; the dithering's threads, which write the frames)\n"
              "as the pool runs it (large frames encoded in bands of rows over the threads\n"
              "and written from the top as they come; small frames whole, through a\n"
              "buffer), and on N with every frame whole on one thread (\"whole\"), against\n"
              "the floor (the same temporary-file steps on 1 thread, with the bytes made\n"
              "beforehand, one write a file), into an empty folder; and the encoding\n"
              "alone, all frames into memory on 1 thread: the library's save_pcx_pf\n"
              "against ours\n",
              opts.repeat, most_threads);
  std::printf("%-26s %7s %9s %3s %9s %9s %9s %9s %10s %10s %11s %9s %9s %9s\n", "file", "frames",
              "MB", "N", "ours 1t", "ours Nt", "whole Nt", "floor", "1t/floor", "Nt/floor",
              "whole/floor", "library", "encoder", "lib/ours");
  for (size_t f = 0; f < anims.size(); ++f) {
    gif_anim &anim = *anims[f];
    {
      const silence quiet;
      brundal_encode(anim, target, -1, brundal_thread_count(std::getenv("BRUNDAL_THREADS")));
    }
    const write_figures w = bench_writing(anim, target, opts.repeat, run_threads[f]);
    all_good = all_good && w.ok;
    std::printf("%-26s %7d %9.2f %3u %9.2f %9.2f %9.2f %9.2f %9.2fx %9.2fx %10.2fx %9.1f %9.1f %8.1fx%s\n",
                base_name(opts.files[f]).c_str(), anim.num_frames,
                static_cast<double>(w.bytes) / 1e6, run_threads[f], ms(w.ours), ms(w.ours_threads),
                ms(w.whole_threads), ms(w.floor), w.ours / w.floor, w.ours_threads / w.floor,
                w.whole_threads / w.floor, ms(w.library_encoding),
                ms(w.our_encoding), w.library_encoding / w.our_encoding,
                w.ok ? "" : "  FILES DIFFER OR FAILED");
    gif_free_anim(anims[f]);
  }
  return all_good ? 0 : 1;
}

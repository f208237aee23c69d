// Benchmark program: on each GIF given, times the dithering stage (the
// program's against the straightforward reference) and the GIF decoding
// (ours against giflib's DGifSlurp), and prints nanoseconds per pixel and
// the ratios.
// Usage: bench_brundal [--repeat N] [--palette pal.pcx] [--skip-reference] file.gif...
#include <allegro.h>
#include <gif_lib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver.h"
#include "gif_anim.h"
#include "platform.h"
#include "quorvel.h"
#include "quorvel_reference.h"

namespace {

using clock_type = std::chrono::steady_clock;

quorvel_context g_context;

// Sends standard output and standard error to /dev/null while alive, so the
// programs' reports do not weigh on the timings.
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

 private:
  int saved_out_, saved_err_;
};

struct frame_pixels {
  int width, height;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t *> rows;
};

// Copies of the decoded frames that a dithering run may overwrite.
struct frame_set {
  std::vector<frame_pixels> frames;
  std::vector<quorvel_frame> records;
  quorvel_direction direction{};

  void load(const gif_anim &anim) {
    frames.resize(anim.num_frames);
    for (int i = 0; i < anim.num_frames; ++i) {
      const BITMAP *bmp = anim.frames[i].bmp;
      frame_pixels &f = frames[i];
      f.width = bmp->w;
      f.height = bmp->h;
      f.pixels.resize(static_cast<size_t>(bmp->w) * bmp->h);
      f.rows.resize(bmp->h);
      for (int y = 0; y < bmp->h; ++y) {
        std::memcpy(f.pixels.data() + static_cast<size_t>(y) * bmp->w, bmp->line[y], bmp->w);
        f.rows[y] = f.pixels.data() + static_cast<size_t>(y) * bmp->w;
      }
    }
  }
  void point_context() {
    records.assign(frames.size() + 1, quorvel_frame{});
    for (size_t i = 0; i < frames.size(); ++i) {
      records[i].width = frames[i].width;
      records[i].height = frames[i].height;
      records[i].rows = frames[i].rows.data();
    }
    direction.frames = records.data();
    g_context.num_directions = 1;
    g_context.num_frames = static_cast<uint32_t>(frames.size());
    g_context.directions = &direction;
  }
  long long pixel_count() const {
    long long n = 0;
    for (const auto &f : frames) n += static_cast<long long>(f.width) * f.height;
    return n;
  }
};


template <typename F>
double seconds_of(F &&run) {
  const auto start = clock_type::now();
  run();
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The fastest of `repeat` runs; `run` returns the seconds it measured.
template <typename F>
double best_of(int repeat, F &&run) {
  double best = 1e30;
  for (int i = 0; i < repeat; ++i) best = std::min(best, run());
  return best;
}

// One dithering run on fresh copies of the source frames.
double time_dither(const gif_anim &anim, int repeat, bool reference, frame_set *out) {
  return best_of(repeat, [&] {
    out->load(anim);
    out->point_context();
    quorvel_find_boxes(&g_context);
    silence quiet;
    return seconds_of([&] {
      if (reference)
        quorvel_reference::dither_direction(&g_context, 0);
      else
        quorvel_dither_direction(&g_context, 0);
    });
  });
}

double time_our_decoding(const char *path, int repeat) {
  return best_of(repeat, [&] {
    silence quiet;
    gif_anim *anim = nullptr;
    const double t = seconds_of([&] { anim = gif_load_anim(path); });
    gif_free_anim(anim);
    return t;
  });
}

double time_giflib_decoding(const char *path, int repeat) {
  return best_of(repeat, [&] {
    int error = 0;
    GifFileType *gif = nullptr;
    const double t = seconds_of([&] {
      gif = DGifOpenFileName(path, &error);
      if (gif != nullptr) DGifSlurp(gif);
    });
    if (gif != nullptr) DGifCloseFile(gif, &error);
    return t;
  });
}

bool same_pixels(const frame_set &a, const frame_set &b) {
  for (size_t i = 0; i < a.frames.size(); ++i)
    if (a.frames[i].pixels != b.frames[i].pixels) return false;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  int repeat = 3;
  bool skip_reference = false;  // for profiling the program's own stage
  std::string palette_path = std::string(BRUNDAL_EXAMPLE_DIR) + "/pal.pcx";
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc)
      repeat = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--skip-reference") == 0)
      skip_reference = true;
    else if (std::strcmp(argv[i], "--palette") == 0 && i + 1 < argc)
      palette_path = argv[++i];
    else
      files.push_back(argv[i]);
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: bench_brundal [--repeat N] [--palette pal.pcx] [--skip-reference] file.gif...\n");
    return 2;
  }
  brundal_start_library();
  PALETTE target;
  BITMAP *palette_image = load_pcx(palette_path.c_str(), target);
  if (palette_image == nullptr) {
    std::fprintf(stderr, "can't load %s\n", palette_path.c_str());
    return 1;
  }
  destroy_bitmap(palette_image);

  std::printf("%-28s %10s | %12s %12s %8s | %12s %12s %8s\n", "file", "pixels", "dither ref",
              "dither fast", "ratio", "giflib", "ours", "ratio");
  std::printf("%-28s %10s | %12s %12s %8s | %12s %12s %8s\n", "", "", "ns/pixel", "ns/pixel", "",
              "ns/pixel", "ns/pixel", "");
  bool all_identical = true;
  for (const std::string &path : files) {
    gif_anim *anim;
    {
      silence quiet;
      anim = gif_load_anim(path.c_str());
    }
    if (anim == nullptr) {
      std::printf("%s: cannot be read\n", path.c_str());
      continue;
    }
    brundal_fill_colors(&g_context, target, *anim, -1);
    quorvel_map_img2dcc(&g_context);
    frame_set reference_frames, fast_frames;
    const double t_fast = time_dither(*anim, repeat, false, &fast_frames);
    const double t_ref =
        skip_reference ? t_fast : time_dither(*anim, repeat, true, &reference_frames);
    const bool identical = skip_reference || same_pixels(reference_frames, fast_frames);
    all_identical &= identical;
    const double pixels = static_cast<double>(fast_frames.pixel_count());
    const double t_giflib = time_giflib_decoding(path.c_str(), repeat);
    const double t_ours = time_our_decoding(path.c_str(), repeat);
    const std::string name = path.substr(path.find_last_of('/') + 1);
    std::printf("%-28s %10.0f | %12.2f %12.2f %7.1fx | %12.2f %12.2f %7.2fx%s\n", name.c_str(),
                pixels, 1e9 * t_ref / pixels, 1e9 * t_fast / pixels, t_ref / t_fast,
                1e9 * t_giflib / pixels, 1e9 * t_ours / pixels, t_giflib / t_ours,
                identical ? "" : "  OUTPUT DIFFERS");
    gif_free_anim(anim);
  }
  std::printf("\ndither ratio = reference time / fast time; decoding ratio = giflib time / ours.\n"
              "Our decoding time covers the whole reader (decoding, compositing, frame bitmaps).\n");
  return all_identical ? 0 : 1;
}

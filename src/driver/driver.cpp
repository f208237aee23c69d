#include "driver.h"

#include <allegro.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "gif_anim.h"
#include "quorvel.h"

std::atomic<uint32_t> tick_count{0};

void timer_tick() { tick_count.fetch_add(1, std::memory_order_relaxed); }

namespace {

// The one encoder context: static, all zeros at program start.
quorvel_context g_context;
quorvel_direction g_direction;

constexpr int FIRST_RESERVED_COLOR = 225;
constexpr int LAST_RESERVED_COLOR = 254;

struct anim_deleter {
  void operator()(gif_anim *anim) const { gif_free_anim(anim); }
};
struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};

void fill_palettes(const RGB *target, const gif_anim &anim, int16_t transparent) {
  for (int i = 0; i < 256; ++i) {
    g_context.dst_palette[i][0] = static_cast<uint8_t>(target[i].r * 4);
    g_context.dst_palette[i][1] = static_cast<uint8_t>(target[i].g * 4);
    g_context.dst_palette[i][2] = static_cast<uint8_t>(target[i].b * 4);
  }
  for (int i = 0; i < 256; ++i)
    for (int c = 0; c < 3; ++c) g_context.src_palette[i][c] = anim.palettes[0][i * 3 + c];
  g_context.transparent = transparent;
  for (int i = 0; i < 256; ++i)
    g_context.usable[i] = (i >= FIRST_RESERVED_COLOR && i <= LAST_RESERVED_COLOR) ? 0 : 1;
}

void fill_frames(const gif_anim &anim, quorvel_frame *frames) {
  for (int32_t j = 0; j < anim.num_frames; ++j) {
    const BITMAP *bmp = anim.frames[j].bmp;
    frames[j].width = bmp->w;
    frames[j].height = bmp->h;
    frames[j].rows = const_cast<uint8_t **>(bmp->line);
    frames[j].x_offset = 0;
    frames[j].y_offset = 0;
  }
}

bool fail(const char *message) {
  std::printf("%s", message);
  std::fflush(stdout);
  return false;
}

// The library writes a frame through these into a stdio stream of ours, so
// that it lands in the temporary file made for it and every write error is
// seen here. The stream is closed by its owner, not by the library.
FILE *stream_of(void *userdata) { return static_cast<FILE *>(userdata); }
int stream_close(void *) { return 0; }
int stream_getc(void *userdata) { return std::fgetc(stream_of(userdata)); }
int stream_ungetc(int c, void *userdata) { return std::ungetc(c, stream_of(userdata)); }
long stream_read(void *p, long n, void *userdata) {
  return static_cast<long>(std::fread(p, 1, static_cast<size_t>(n), stream_of(userdata)));
}
int stream_putc(int c, void *userdata) { return std::fputc(c, stream_of(userdata)); }
long stream_write(const void *p, long n, void *userdata) {
  return static_cast<long>(std::fwrite(p, 1, static_cast<size_t>(n), stream_of(userdata)));
}
int stream_seek(void *userdata, int offset) {
  return std::fseek(stream_of(userdata), offset, SEEK_CUR);
}
int stream_eof(void *userdata) { return std::feof(stream_of(userdata)); }
int stream_error(void *userdata) { return std::ferror(stream_of(userdata)); }

PACKFILE_VTABLE stdio_vtable = {stream_close, stream_getc,  stream_ungetc,
                                stream_read,  stream_putc,  stream_write,
                                stream_seek,  stream_eof,   stream_error};

mode_t current_umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Writes the PCX into the open file and closes it; false on any error.
bool write_pcx(int fd, BITMAP *bmp, const RGB *target, mode_t mode) {
  // mkstemp makes the file private; it gets the mode a plain create gives.
  bool ok = fchmod(fd, mode) == 0;
  FILE *stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    close(fd);
    return false;
  }
  PACKFILE *packfile = pack_fopen_vtable(&stdio_vtable, stream);
  if (packfile == nullptr) {
    ok = false;
  } else {
    ok = save_pcx_pf(packfile, bmp, target) == 0 && ok;
    pack_fclose(packfile);
  }
  ok = std::fflush(stream) == 0 && !std::ferror(stream) && ok;
  ok = std::fclose(stream) == 0 && ok;
  return ok;
}

// The frame goes to a new temporary file beside its final name and is renamed
// over that name only once it is whole, so a failed or interrupted run never
// leaves a partial frame where a good one was.
bool save_frame(const char *name, BITMAP *bmp, const RGB *target, mode_t mode) {
  std::string temp_name = std::string(name) + ".XXXXXX";
  const int fd = mkstemp(temp_name.data());
  if (fd < 0) return false;
  if (write_pcx(fd, bmp, target, mode) && std::rename(temp_name.c_str(), name) == 0) return true;
  std::remove(temp_name.c_str());
  return false;
}

// Saves every frame; a frame that cannot be written is reported on standard
// error, the others are still written, and the run then counts as failed.
bool save_frames(const gif_anim &anim, const RGB *target) {
  const mode_t mode = 0666 & ~current_umask();
  bool all_saved = true;
  for (int32_t l = 0; l < anim.num_frames; ++l) {
    char name[32];
    std::snprintf(name, sizeof name, "gif_frame%03i.pcx", static_cast<int>(l));
    if (!save_frame(name, anim.frames[l].bmp, target, mode)) {
      std::fprintf(stderr, "can't save \"%s\"\n", name);
      all_saved = false;
    }
  }
  return all_saved;
}

}  // namespace

brundal_ticker::brundal_ticker(bool library_timer) : library_timer_(library_timer) {
  if (library_timer_) {
    install_timer();
    install_int(timer_tick, 10);
  } else {
    thread_ = std::thread([this] { run_fallback(); });
  }
}

brundal_ticker::~brundal_ticker() {
  if (library_timer_) {
    remove_int(timer_tick);
  } else {
    stop_.store(true);
    thread_.join();
  }
}

void brundal_ticker::run_fallback() {
  auto next = std::chrono::steady_clock::now();
  while (!stop_.load()) {
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
    timer_tick();
  }
}

int16_t parse_transparent_index(const char *text) {
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint16_t value = 0;  // the decimal value modulo 2^16
  for (; *p >= '0' && *p <= '9'; ++p) value = static_cast<uint16_t>(value * 10u + (*p - '0'));
  if (negative) value = static_cast<uint16_t>(0u - value);
  return static_cast<int16_t>(value);
}

bool brundal_encode(const gif_anim &anim, const RGB *target, int16_t transparent) {
  const uint32_t num_frames = static_cast<uint32_t>(anim.num_frames);
  g_context.num_directions = 1;
  g_context.num_frames = num_frames;
  g_context.directions = &g_direction;
  fill_palettes(target, anim, transparent);

  // At least one record, so that an animation without frames still has a
  // frame array for the stages to accept.
  const std::unique_ptr<quorvel_frame, free_deleter> frames(static_cast<quorvel_frame *>(
      std::calloc(num_frames > 0 ? num_frames : 1, sizeof(quorvel_frame))));
  if (!frames) {
    std::printf("can't allocate enough memory for %i frames\n", anim.num_frames);
    std::fflush(stdout);
    return false;
  }
  g_direction.frames = frames.get();
  fill_frames(anim, frames.get());

  if (quorvel_find_boxes(&g_context) != 0) return fail("error in quorvel_find_boxes()\n");
  if (quorvel_map_img2dcc(&g_context) != 0) return fail("error in quorvel_map_img2dcc()\n");
  tick_count.store(0);
  if (quorvel_dither_direction(&g_context, 0) != 0)
    return fail("error in quorvel_dither_direction()\n");
  return true;
}

int brundal_main(int argc, char **argv) {
  if (argc < 2) {
    std::printf("syntaxe : brundal.exe <file.gif>\n");
    return BRUNDAL_FAILURE;
  }
  const char *gif_path = argv[1];
  const brundal_ticker ticker(gif_start_library());

  PALETTE target;
  BITMAP *palette_image = load_pcx("pal.pcx", target);
  if (palette_image == nullptr) {
    fail("can't load \"pal.pcx\"\n");
    return BRUNDAL_FAILURE;
  }
  destroy_bitmap(palette_image);

  const std::unique_ptr<gif_anim, anim_deleter> anim(gif_load_anim(gif_path));
  if (!anim) return BRUNDAL_FAILURE;
  std::printf("\ndcc dithering the gif <%s>\n", gif_path);
  std::fflush(stdout);
  std::fflush(stderr);

  if (!brundal_encode(*anim, target, argc == 3 ? parse_transparent_index(argv[2]) : int16_t{-1}))
    return BRUNDAL_FAILURE;
  const unsigned long t = tick_count.load();
  std::printf("timing of dithering = %lu 1/100th of a second = %lu seconds\n", t, t / 100);
  std::fflush(stdout);
  std::fprintf(stderr, "timing of dithering = %lu 1/100th of a second = %lu seconds\n", t,
               t / 100);

  const bool saved = save_frames(*anim, target);
  std::fflush(stdout);
  return saved ? BRUNDAL_SUCCESS : BRUNDAL_FAILURE;
}

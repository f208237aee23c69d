#include "frame_output.h"

#include <allegro.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "gif_anim.h"
#include "platform.h"

namespace {

// The bytes of one PCX file as the library's writer hands them over, one at
// a time. The storage is kept from frame to frame: it grows to the worst
// case of the largest frame, of which only the bytes written are ever
// touched. A frame it cannot hold is marked, not cut short.
struct pcx_bytes {
  std::unique_ptr<unsigned char[]> data;
  size_t size = 0;
  size_t capacity = 0;
  bool lost = false;  // the storage could not grow: the frame is incomplete
};

// The first storage: the worst case of a frame of about 180x180 pixels.
constexpr size_t PCX_BYTES_FIRST_SIZE = 64 * 1024;

// Room for `more` bytes after the current ones, keeping them.
bool make_room(pcx_bytes *bytes, size_t more) {
  if (bytes->capacity - bytes->size >= more) return true;
  size_t capacity = bytes->capacity > 0 ? bytes->capacity : PCX_BYTES_FIRST_SIZE;
  while (capacity - bytes->size < more) {
    if (capacity > SIZE_MAX / 2) return false;
    capacity *= 2;
  }
  std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[capacity]);
  if (!grown) return false;
  if (bytes->size > 0) std::memcpy(grown.get(), bytes->data.get(), bytes->size);
  bytes->data = std::move(grown);
  bytes->capacity = capacity;
  return true;
}

pcx_bytes &bytes_of(void *userdata) { return *static_cast<pcx_bytes *>(userdata); }

// The packfile operations over a pcx_bytes. Only writing is ever asked of
// it; reads find the end at once.
int bytes_close(void *) { return 0; }
int bytes_getc(void *) { return EOF; }
int bytes_ungetc(int, void *) { return EOF; }
long bytes_read(void *, long, void *) { return 0; }
int bytes_putc(int c, void *userdata) {
  pcx_bytes &bytes = bytes_of(userdata);
  if (bytes.size == bytes.capacity && !make_room(&bytes, 1)) {
    bytes.lost = true;
    return EOF;
  }
  bytes.data[bytes.size++] = static_cast<unsigned char>(c);
  return c & 0xFF;
}
long bytes_write(const void *p, long n, void *userdata) {
  pcx_bytes &bytes = bytes_of(userdata);
  if (n <= 0) return 0;
  const size_t count = static_cast<size_t>(n);
  if (!make_room(&bytes, count)) {
    bytes.lost = true;
    return 0;
  }
  std::memcpy(bytes.data.get() + bytes.size, p, count);
  bytes.size += count;
  return n;
}
int bytes_seek(void *, int) { return -1; }
int bytes_eof(void *) { return 1; }
int bytes_error(void *userdata) { return bytes_of(userdata).lost ? 1 : 0; }

PACKFILE_VTABLE bytes_vtable = {bytes_close, bytes_getc,  bytes_ungetc,
                                bytes_read,  bytes_putc,  bytes_write,
                                bytes_seek,  bytes_eof,   bytes_error};

struct packfile_closer {
  void operator()(PACKFILE *packfile) const { pack_fclose(packfile); }
};

// The library's PCX writer aimed at our memory: one packfile over one byte
// store for the whole run.
struct pcx_writer {
  pcx_bytes bytes;
  std::unique_ptr<PACKFILE, packfile_closer> packfile;
};

bool open_writer(pcx_writer *writer) {
  if (!make_room(&writer->bytes, PCX_BYTES_FIRST_SIZE)) return false;
  writer->packfile.reset(pack_fopen_vtable(&bytes_vtable, &writer->bytes));
  return writer->packfile != nullptr;
}

// The most bytes the library writes for an 8-bit bitmap: its header, a
// count and a value for every pixel (one byte for a row of no pixels), the
// palette marker and the palette.
size_t largest_pcx_size(const BITMAP *bmp) {
  const size_t width = static_cast<size_t>(bmp->w), height = static_cast<size_t>(bmp->h);
  return 128 + height * (width > 0 ? 2 * width : 1) + 1 + 768;
}

// The library's writer reads every pixel through the bitmap's getpixel, which
// for a memory bitmap also selects its bank and asks for its row each time.
// The rows of a memory bitmap are plain memory, so while the writer reads a
// frame the bitmap's table of operations is a copy of its own with a direct
// read, the same answer for every pixel, inside the bitmap or not.
int memory_getpixel8(BITMAP *bmp, int x, int y) {
  if (x < 0 || x >= bmp->w || y < 0 || y >= bmp->h) return -1;
  return bmp->line[y][x];
}

class direct_pixel_reads {
 public:
  explicit direct_pixel_reads(BITMAP *bmp) : bmp_(bmp), own_(bmp->vtable) {
    if (!is_memory_bitmap(bmp) || bitmap_color_depth(bmp) != 8) return;
    reads_ = *own_;
    reads_.getpixel = memory_getpixel8;
    bmp->vtable = &reads_;
  }
  ~direct_pixel_reads() { bmp_->vtable = own_; }
  direct_pixel_reads(const direct_pixel_reads &) = delete;
  direct_pixel_reads &operator=(const direct_pixel_reads &) = delete;

 private:
  BITMAP *bmp_;
  GFX_VTABLE *own_;
  GFX_VTABLE reads_{};
};

// The whole PCX file of a frame, in writer->bytes; false if any of it is
// missing.
bool encode_pcx(pcx_writer *writer, BITMAP *bmp, const RGB *target) {
  writer->bytes.size = 0;
  writer->bytes.lost = false;
  // Room for the worst case before the first byte: nothing is copied while
  // the frame is encoded, and the pages it does not fill are never touched.
  if (!make_room(&writer->bytes, largest_pcx_size(bmp))) return false;
  const direct_pixel_reads reads(bmp);
  return save_pcx_pf(writer->packfile.get(), bmp, target) == 0 && !writer->bytes.lost;
}

// Where a test of interrupts has the run stop itself (see
// brundal_stop_for_test), read once from the environment: after the file of
// frame BRUNDAL_TEST_STOP_AFTER_FRAME is in place, and inside the writing of
// frame BRUNDAL_TEST_STOP_INSIDE_FRAME, half its bytes in its temporary
// file. Frames count from 0; -1 is no stop.
struct test_stops {
  int32_t after_frame = -1;
  int32_t inside_frame = -1;
};

int32_t frame_number_of_environment(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr || *value < '0' || *value > '9') return -1;
  char *end = nullptr;
  const long frame = std::strtol(value, &end, 10);
  return *end == '\0' && frame <= INT32_MAX ? static_cast<int32_t>(frame) : -1;
}

test_stops test_stops_of_environment() {
  test_stops stops;
  stops.after_frame = frame_number_of_environment("BRUNDAL_TEST_STOP_AFTER_FRAME");
  stops.inside_frame = frame_number_of_environment("BRUNDAL_TEST_STOP_INSIDE_FRAME");
  return stops;
}

// The frame is made whole in memory first, then goes to a new temporary file
// beside its final name, which it replaces only once written and closed
// without error: a failed or interrupted run never leaves a partial frame
// where a good one was.
bool save_frame(pcx_writer *writer, const std::string &name, BITMAP *bmp, const RGB *target,
                bool stop_inside) {
  if (!encode_pcx(writer, bmp, target)) return false;
  std::string temp_name;
  const int fd = brundal_create_temp_file(name, &temp_name);
  if (fd < 0) return false;
  bool ok = brundal_set_default_mode(fd);
  const unsigned char *data = writer->bytes.data.get();
  const size_t size = writer->bytes.size;
  const size_t before_stop = stop_inside ? size / 2 : size;
  ok = brundal_write_all(fd, data, before_stop) && ok;
  if (stop_inside) brundal_stop_for_test();
  ok = brundal_write_all(fd, data + before_stop, size - before_stop) && ok;
  ok = close(fd) == 0 && ok;
  if (ok && brundal_replace_file(temp_name, name)) return true;
  brundal_remove_temp_file(temp_name);
  return false;
}

}  // namespace

bool brundal_save_frames(const gif_anim &anim, const RGB *target) {
  pcx_writer writer;
  const bool writer_ready = open_writer(&writer);
  const test_stops stops = test_stops_of_environment();
  bool all_saved = true;
  for (int32_t l = 0; l < anim.num_frames; ++l) {
    char name[32];
    std::snprintf(name, sizeof name, "gif_frame%03i.pcx", static_cast<int>(l));
    if (!writer_ready ||
        !save_frame(&writer, name, anim.frames[l].bmp, target, l == stops.inside_frame)) {
      std::fprintf(stderr, "can't save \"%s\"\n", name);
      all_saved = false;
    }
    if (l == stops.after_frame) brundal_stop_for_test();
  }
  return all_saved;
}

// GIF animation reader: decodes every image of a GIF file, composites it onto
// a logical-screen canvas and keeps each frame's region as its own bitmap.
#ifndef GIF_ANIM_H
#define GIF_ANIM_H

#include <cstdint>

// The reader makes its bitmaps with the graphics library's memory bitmaps
// (8 bits per pixel, the library's default depth): the caller starts the
// library before the first load. The reader starts nothing itself.
struct BITMAP;

struct gif_frame {
  uint16_t pos[2];  // left, top on the logical screen
  uint16_t w;
  uint16_t h;
  int32_t pal;      // palette slot of the image's colours, -1 for none
  int32_t trans;    // transparent colour index, -1 for none
  uint16_t delay;   // hundredths of a second
  BITMAP *bmp;      // w x h, the composited region right after drawing
};

struct gif_anim {
  int32_t num_frames;
  int32_t num_palettes;
  int32_t width;
  int32_t height;
  gif_frame *frames;
  uint8_t (*palettes)[768];  // num_palettes slots of 256 RGB colours
};

// The most pixels the reader allocates for one file: the logical screen's
// canvas plus every frame's bitmap, one byte each. A file that declares more
// is refused by the pre-scan, before anything is allocated or decoded.
// 2^29 pixels hold, for example, a 1920x1080 screen and 257 such frames.
constexpr uint64_t GIF_MAX_PIXELS = uint64_t{1} << 29;

// Why a load failed, for the caller to report: the reader prints nothing
// about a failure.
enum class gif_load_error {
  none,
  cannot_open,       // the file could not be opened: os_error holds errno
  cannot_read,       // reading failed, or the stream cannot go back for its
                     // second walk (a pipe: ESPIPE): os_error holds errno
  truncated_header,  // it ends inside the header, screen descriptor or global table
  too_large,         // pixels_needed passes pixel_limit
  no_memory,         // a record or bitmap could not be allocated
};

struct gif_load_status {
  gif_load_error error = gif_load_error::none;
  int os_error = 0;
  uint64_t pixels_needed = 0;  // too_large: canvas plus every image, as declared
  uint64_t pixel_limit = 0;
  // Whether the file starts with "GIF87a" or "GIF89a"; set once the header
  // has been read, whatever the outcome. Other files are read all the same.
  bool gif_signature = false;
};

// Reads a GIF file; null on any failure, with nothing printed about it. When
// `status` is given it tells why a load failed.
gif_anim *gif_load_anim(const char *file_name, gif_load_status *status = nullptr);
void gif_free_anim(gif_anim *anim);

#endif

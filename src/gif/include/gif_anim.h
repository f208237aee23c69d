// GIF animation reader: decodes every image of a GIF file, composites it onto
// a logical-screen canvas and keeps each frame as its own bitmap: by default
// the image's region in the indices of its own colour table, or, coalesced,
// the whole screen as a browser shows it in the indices of one source palette.
#ifndef GIF_ANIM_H
#define GIF_ANIM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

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
                    // (coalesced: the whole screen, gif_anim.coalesced)
};

// The one palette that coalesced frames index, built from the colours the
// frames show.
struct gif_source_palette {
  uint8_t colors[768];     // 256 RGB colours; unused entries black
  int32_t transparent;     // the entry transparent pixels hold, -1 for none
  uint32_t shown_colours;  // distinct colours the frames show, transparency aside
  bool reduced;            // more than 255 of them, reduced by the quantiser
};

struct gif_anim {
  int32_t num_frames;
  int32_t num_palettes;
  int32_t width;
  int32_t height;
  gif_frame *frames;
  uint8_t (*palettes)[768];  // num_palettes slots of 256 RGB colours
  // Set when the frames were coalesced: each bitmap is then width x height
  // and indexes `source`; the records keep the file's own positions, sizes,
  // palette slots and transparent indices.
  bool coalesced;
  gif_source_palette source;
};

// The most pixels the reader allocates for one file: the logical screen's
// canvas plus every frame's bitmap, one byte each. A file that declares more
// is refused by the pre-scan, before anything is allocated or decoded.
// 2^29 pixels hold, for example, a 1920x1080 screen and 257 such frames.
// Coalesced frames count the bytes they allocate in the same unit: a
// screen-sized bitmap per frame, the image decoding buffer, working copies
// of the screen and pixel counts per colour table (gif_coalesce.h), so that
// 2^29 then holds a 1920x1080 screen and 243 frames.
constexpr uint64_t GIF_MAX_PIXELS = uint64_t{1} << 29;

// The least decoding worth a thread of its own, in image pixels: about 4 ms
// of LZW data. Below that, measured on animations of small frames, a thread
// saves less than its start and its hand-overs cost.
constexpr uint64_t GIF_PIXELS_PER_DECODING_THREAD = uint64_t{1} << 21;
// The most threads a load decodes on: one walk reads the images for all of
// them and composites what they decode, and beyond about this many, on the
// animations measured, the threads wait on it.
constexpr uint64_t GIF_MOST_DECODING_THREADS = 8;

// How the reader makes the frames.
enum class gif_frame_mode {
  // Each frame is its image's rectangle once drawn over the canvas, in the
  // indices of the table each pixel was drawn with.
  regions,
  // Each frame is the whole logical screen as a browser shows it once its
  // image is drawn: the screen starts transparent, disposal 2 clears the
  // image's rectangle to transparent, 3 restores what it covered, the other
  // values keep it; the image's transparent index is not drawn.
  coalesced,
};

struct gif_read_options {
  gif_frame_mode mode = gif_frame_mode::regions;
  // Coalesced frames only: pixels drawn with this index (0 to 255), in
  // whichever table, cover what lay beneath and show as transparent.
  // Anything else marks no index.
  int32_t transparent_index = -1;
  // Coalesced frames only: the source palette entry (0 to 255) that holds
  // transparency when the palette is built from the shown colours, which
  // then fill the other entries in order.
  int32_t transparent_entry = 255;
  uint64_t max_pixels = GIF_MAX_PIXELS;  // what the load may allocate
  // The threads that may decode images at once, the calling thread among
  // them; the frames are the same for every count. 1 decodes each image on
  // the calling thread as the walk reaches it; 0 takes cpu_count's answer
  // for cpu_count_user (1 without it), asked only when the file has work for
  // more than one.
  // The load starts no more than the file can use: one thread per image
  // and per pixels_per_thread pixels it decodes, GIF_MOST_DECODING_THREADS
  // in all.
  uint32_t threads = 1;
  uint32_t (*cpu_count)(void *user) = nullptr;
  void *cpu_count_user = nullptr;
  uint64_t pixels_per_thread = GIF_PIXELS_PER_DECODING_THREAD;
};

// Why a load failed, for the caller to report.
enum class gif_load_error {
  none,
  cannot_open,       // the file could not be opened: os_error holds errno
  cannot_read,       // reading failed, or the stream cannot go back for its
                     // second walk (a pipe: ESPIPE): os_error holds errno
  truncated_header,  // it ends inside the header, screen descriptor or global table
  too_large,         // pixels_needed passes pixel_limit
  no_memory,         // a record or bitmap could not be allocated
};

// What the file's header and logical screen descriptor (its first 13 bytes)
// say, as far as the file holds them; set by the loader whatever the outcome,
// so that a caller's reports never read the file again.
struct gif_header_facts {
  size_t bytes_read = 0;  // of those 13 bytes: 0 for an empty file
  // Whether the file starts with "GIF87a" or "GIF89a". Other files are read
  // all the same.
  bool gif_signature = false;
  // The colour index the logical screen shows where no image has drawn: the
  // background index with a global colour table, else 0; -1 when the file
  // ends before the background index.
  int bare_screen_colour = -1;
};

// What the loader met of a damaged file, for the warnings of the program
// that reads it.
struct gif_walk_facts {
  // The image descriptors the pre-scan found: the frames the file
  // announces. The animation has fewer when the block walk does not reach
  // them all.
  int32_t images_announced = 0;
  // The frame whose image data the file ends inside, drawn as far as the
  // data goes; -1 when the file ends nowhere inside image data.
  int32_t cut_frame = -1;
};

// The one outcome record of every step of the reader, from the stream's
// fields to the loader.
struct gif_load_status {
  gif_load_error error = gif_load_error::none;
  int os_error = 0;
  uint64_t pixels_needed = 0;  // too_large: canvas plus every image, as declared
  uint64_t pixel_limit = 0;
  gif_header_facts header;     // set by the screen read, kept by the loader
  gif_walk_facts walk;         // set by the pre-scan and the block walk
  bool ok() const { return error == gif_load_error::none; }
};

// Reads the GIF file open on `file`, from where it stands, into `*anim`
// (null unless the load succeeds; the caller frees it with gif_free_anim).
// The file stays open; the caller closes it. The stream must be able to go
// back (the loader walks it twice): a pipe fails with cannot_read.
//
// Standard output: the size report (num_frames, num_palettes, total size)
// is printed once the pre-scan has counted the file's blocks: before a
// refusal for the pixel limit (too_large), and before the block walk, so
// also when the walk then fails. The frame report follows only a load that
// succeeds. The other failures before the walk (open, read, a header cut
// short, no memory for the records) print nothing. No failure is reported
// in words.
gif_load_status gif_load_anim(FILE *file, gif_anim **anim,
                              uint64_t max_pixels = GIF_MAX_PIXELS);
// The same with the frames made as `options` asks.
gif_load_status gif_load_anim(FILE *file, gif_anim **anim, const gif_read_options &options);

// gif_load_anim on the file of that name, opened for reading (blocking) and
// closed again: for tests and tools. A name that cannot be opened fails with
// cannot_open.
gif_load_status gif_load_anim_file(const char *file_name, gif_anim **anim,
                                   uint64_t max_pixels = GIF_MAX_PIXELS);
gif_load_status gif_load_anim_file(const char *file_name, gif_anim **anim,
                                   const gif_read_options &options);
void gif_free_anim(gif_anim *anim);

#endif

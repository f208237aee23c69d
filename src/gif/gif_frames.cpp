// The block walk: graphic control extensions, image descriptors and local
// colour tables, and the compositing of every image onto the canvas. The walk
// hands each image to the compositor the read options choose: the regions'
// compositor here, or the coalescing one (gif_coalesce.h).
#include <allegro.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "gif_coalesce.h"
#include "gif_internal.h"
#include "gif_stream.h"

namespace {

constexpr int DISPOSE_TO_BACKGROUND = GIF_DISPOSE_TO_BACKGROUND;
constexpr int DISPOSE_TO_PREVIOUS = GIF_DISPOSE_TO_PREVIOUS;

// Values of a graphic control extension, for the next image only.
struct pending_control {
  int disposal = 0;
  uint16_t delay = 0;
  int32_t trans = -1;
};

struct image_descriptor {
  uint16_t left, top, width, height;
  bool local_table, interlace;
  int table_colors;
};

// Where the walk stands; bounds every write by what the loader allocated.
struct walk_state {
  const gif_screen *screen;
  gif_anim *anim;
  BITMAP *canvas;           // the regions' compositor's
  int clear_color;
  int32_t next_slot;
  int32_t frame_index;
  pending_control pending;
  gif_pixel_budget budget;  // for the canvas and every frame's bitmap
  bool file_ended;          // the file ended before an image's data
  int32_t cut_frame;        // the frame whose data the file ended inside, or -1
  // Coalesced frames: the compositor, and which of its two walks this is.
  gif_coalescer *coalescer;
  bool drawing;
  std::vector<uint8_t> image_data;  // the LZW data of the image being decoded
};

// Makes a bitmap within what is left of the file's pixel limit. The
// loader's pre-scan has checked the limit already; this guards the walk
// where the two disagree about a damaged file.
gif_load_status create_limited_bitmap(walk_state *walk, int width, int height, BITMAP **bmp) {
  return gif_create_limited_bitmap(&walk->budget, width, height, bmp);
}

// Graphic control extension, after the 0x21 0xF9 introducer:
//   block size (4), packed: bits 2-4 disposal, bit 1 user input,
//   bit 0 transparent colour flag; delay (16 bits); transparent index;
//   then the terminator (the walk skips any further sub-blocks).
// Exactly four data bytes are taken, whatever the block size byte says.
void read_graphic_control(FILE *f, pending_control *pending) {
  gif_read_u8(f);
  const int packed = gif_read_u8(f);
  pending->disposal = (packed >> 2) & 7;
  pending->delay = static_cast<uint16_t>(gif_read_u16(f));
  const int index = gif_read_u8(f);
  pending->trans = (packed & 1) ? index : -1;
}

// Any other extension: a label byte, then sub-blocks through the
// terminator, which is the first length byte of an extension with no data.
void read_extension(FILE *f, pending_control *pending) {
  const int label = std::getc(f);
  if (label == GIF_GRAPHIC_CONTROL_LABEL) read_graphic_control(f, pending);
  gif_skip_sub_blocks(f);
}

// Image descriptor, after the 0x2C separator: left, top, width, height
// (16 bits each); packed: bit 7 local table, bit 6 interlace, bit 5 sort,
// bits 0-2 table size s (2^(s+1) colours). The local table, the LZW minimum
// code size byte and the data sub-blocks follow.
bool read_descriptor(FILE *f, image_descriptor *image) {
  image->left = static_cast<uint16_t>(gif_read_u16(f));
  image->top = static_cast<uint16_t>(gif_read_u16(f));
  image->width = static_cast<uint16_t>(gif_read_u16(f));
  image->height = static_cast<uint16_t>(gif_read_u16(f));
  const int packed = gif_read_u8(f);
  image->local_table = (packed & 0x80) != 0;
  image->interlace = (packed & 0x40) != 0;
  image->table_colors = gif_table_colors(packed);
  return !std::feof(f);
}

// Reads a local colour table into the next palette slot. A table beyond the
// slots the pre-scan counted is read past and the frame gets no slot (-1).
int32_t read_local_table(FILE *f, walk_state *walk, int colors) {
  const int32_t slot = walk->next_slot++;
  if (walk->anim->palettes != nullptr && slot < walk->anim->num_palettes) {
    // A short table leaves the stream at its end or failed, which the next
    // read, the image's code size, finds.
    (void)std::fread(walk->anim->palettes[slot], 3, static_cast<size_t>(colors), f);
    return slot;
  }
  gif_skip_bytes(f, 3L * colors);
  return -1;
}

// Whether the bitmap's rows lie one after the other, so that the image's
// pixels can be decoded straight into it as one run.
bool rows_in_one_run(const BITMAP *bmp) {
  for (int y = 1; y < bmp->h; ++y)
    if (bmp->line[y] != bmp->line[y - 1] + bmp->w) return false;
  return true;
}

// An image that lies within the logical screen. Its pixels are decoded into
// the frame's bitmap (through a buffer when interlaced), then each row is
// composited with the canvas beneath it: transparent pixels, and pixels the
// data ends before, show the canvas. The canvas then takes the frame's
// pixels unless the disposal method says otherwise.
void compose_inside_screen(FILE *f, walk_state *walk, const image_descriptor &image,
                           int min_code_size, BITMAP *bmp) {
  const size_t width = image.width;
  const size_t capacity = width * image.height;
  std::unique_ptr<uint8_t[]> buffer;
  uint8_t *decoded = bmp->line[0];
  if (image.interlace || !rows_in_one_run(bmp)) {
    buffer.reset(new (std::nothrow) uint8_t[capacity]);
    decoded = buffer.get();
  }
  const size_t count =
      gif_decode_pixels(f, min_code_size, decoded, decoded ? capacity : 0, &walk->image_data);

  const int disposal = walk->pending.disposal;
  const bool canvas_keeps_frame =
      disposal != DISPOSE_TO_BACKGROUND && disposal != DISPOSE_TO_PREVIOUS;
  const std::vector<int32_t> row_table = gif_row_table(image.height, image.interlace);
  for (size_t k = 0; k < row_table.size(); ++k) {
    uint8_t *row = bmp->line[row_table[k]];
    uint8_t *under = walk->canvas->line[image.top + row_table[k]] + image.left;
    // Pixels of this row that the data holds; none when the buffer could
    // not be made (the data was then read past).
    const size_t done = count > k * width ? std::min(count - k * width, width) : 0;
    if (canvas_keeps_frame) {
      // Drawn onto the canvas, whose row is then the frame's row.
      if (done > 0) gif_draw_row(under, decoded + k * width, under, done, walk->pending.trans);
      std::memcpy(row, under, width);
    } else {
      if (done > 0) gif_draw_row(row, decoded + k * width, under, done, walk->pending.trans);
      std::memcpy(row + done, under + done, width - done);
    }
  }
  if (disposal == DISPOSE_TO_BACKGROUND)
    rectfill(walk->canvas, image.left, image.top, image.left + image.width - 1,
             image.top + image.height - 1, walk->clear_color);
}

// An image that reaches past the logical screen, or has no pixels. The
// frame's bitmap starts as its region of the canvas, and any part of it
// outside the screen at the canvas's clear colour. The image is decoded into
// it whole, and only the part inside the screen is composited back, so
// nothing is drawn outside the canvas.
void compose_beyond_screen(FILE *f, walk_state *walk, const image_descriptor &image,
                           int min_code_size, BITMAP *bmp) {
  BITMAP *canvas = walk->canvas;
  clear_to_color(bmp, walk->clear_color);
  blit(canvas, bmp, image.left, image.top, 0, 0, image.width, image.height);
  gif_decode_image(f, min_code_size, bmp, image.interlace, walk->pending.trans);
  if (image.width == 0 || image.height == 0) return;
  switch (walk->pending.disposal) {
    case DISPOSE_TO_BACKGROUND:
      rectfill(canvas, image.left, image.top, image.left + image.width - 1,
               image.top + image.height - 1, walk->clear_color);
      break;
    case DISPOSE_TO_PREVIOUS:
      break;  // the canvas still holds what the frame was drawn over
    default:
      blit(bmp, canvas, 0, 0, image.left, image.top, image.width, image.height);
      break;
  }
}

void compose_frame(FILE *f, walk_state *walk, const image_descriptor &image, int min_code_size,
                   BITMAP *bmp) {
  const bool inside_screen = image.left + image.width <= walk->canvas->w &&
                             image.top + image.height <= walk->canvas->h;
  if (inside_screen && image.width > 0 && image.height > 0)
    compose_inside_screen(f, walk, image, min_code_size, bmp);
  else
    compose_beyond_screen(f, walk, image, min_code_size, bmp);
}

// The coalescing compositor's part: a tally of the image's pixels on the
// first walk, the frame's screen-sized bitmap on the second.
gif_load_status coalesce_image(FILE *f, walk_state *walk, const image_descriptor &image,
                               int32_t pal, int min_code_size, gif_frame *frame) {
  gif_image_block block;
  block.left = image.left;
  block.top = image.top;
  block.width = image.width;
  block.height = image.height;
  block.interlace = image.interlace;
  block.min_code_size = min_code_size;
  block.table_slot = pal;
  block.disposal = walk->pending.disposal;
  block.trans = walk->pending.trans;
  if (!walk->drawing) return gif_coalesce_tally(walk->coalescer, f, block);
  return gif_coalesce_draw(walk->coalescer, f, block, &frame->bmp);
}

// The image's data reached the end of the file before its terminator.
void note_cut_data(FILE *f, walk_state *walk) {
  if (std::feof(f) && walk->cut_frame < 0) walk->cut_frame = walk->frame_index;
}

// One image, after its 0x2C separator. A file that ends before the image's
// data sets walk->file_ended and is no failure.
gif_load_status read_image(FILE *f, walk_state *walk) {
  image_descriptor image;
  walk->file_ended = !read_descriptor(f, &image);
  if (walk->file_ended) return gif_load_status{};
  int32_t pal = walk->screen->global_flag ? 0 : -1;
  if (image.local_table) pal = read_local_table(f, walk, image.table_colors);
  const int min_code_size = std::getc(f);
  walk->file_ended = min_code_size == EOF;
  if (walk->file_ended) return gif_load_status{};

  // An image beyond the frames the pre-scan counted is stepped over whole.
  if (walk->frame_index >= walk->anim->num_frames) {
    gif_skip_sub_blocks(f);
    return gif_load_status{};
  }
  gif_frame &frame = walk->anim->frames[walk->frame_index];
  frame.pal = pal;
  frame.pos[0] = image.left;
  frame.pos[1] = image.top;
  frame.w = image.width;
  frame.h = image.height;
  frame.trans = walk->pending.trans;
  frame.delay = walk->pending.delay;

  if (walk->coalescer != nullptr) {
    const gif_load_status drawn = coalesce_image(f, walk, image, pal, min_code_size, &frame);
    if (drawn.ok()) {
      note_cut_data(f, walk);
      ++walk->frame_index;
    }
    return drawn;
  }
  BITMAP *bmp = nullptr;
  const gif_load_status made = create_limited_bitmap(walk, image.width, image.height, &bmp);
  if (!made.ok()) return made;
  compose_frame(f, walk, image, min_code_size, bmp);
  frame.bmp = bmp;
  note_cut_data(f, walk);
  ++walk->frame_index;
  return gif_load_status{};
}

// Walks the blocks from where the stream stands to the trailer or the end of
// the file, handing every image to the walk's compositor.
gif_load_status walk_blocks(FILE *f, walk_state *walk) {
  gif_load_status status;
  walk->file_ended = false;
  for (int c = std::getc(f); c != EOF && c != GIF_TRAILER; c = std::getc(f)) {
    if (c == GIF_EXTENSION_INTRODUCER) {
      read_extension(f, &walk->pending);
    } else if (c == GIF_IMAGE_SEPARATOR) {
      status = read_image(f, walk);
      if (!status.ok()) break;
      walk->pending = pending_control{};
      if (walk->file_ended) break;
    }
  }
  // A read error ends the walk too; it must not pass for the end of the file.
  if (status.ok() && std::ferror(f)) {
    status.error = gif_load_error::cannot_read;
    status.os_error = errno;
  }
  return status;
}

walk_state start_walk(const gif_screen *descriptor, gif_anim *anim, uint64_t max_pixels) {
  walk_state walk{};
  walk.screen = descriptor;
  walk.anim = anim;
  walk.next_slot = 0;
  walk.budget.limit = max_pixels;
  walk.budget.used = 0;
  walk.file_ended = false;
  walk.cut_frame = -1;
  if (descriptor->global_flag) {
    if (anim->palettes != nullptr && anim->num_palettes > 0)
      std::memcpy(anim->palettes[0], descriptor->palette, 768);
    walk.next_slot = 1;
  }
  if (anim->frames == nullptr) anim->num_frames = 0;
  return walk;
}

gif_load_status cannot_read() {
  gif_load_status status;
  status.error = gif_load_error::cannot_read;
  status.os_error = errno;
  return status;
}

// Coalesced frames: the tally walk, the choice of the source palette, then,
// back at the first block, the drawing walk, which makes the frames' bitmaps.
gif_load_status read_coalesced_frames(FILE *f, walk_state *walk, const gif_read_options &options) {
  const long blocks_start = std::ftell(f);
  if (blocks_start < 0) return cannot_read();
  gif_coalescer_ptr coalescer;
  gif_load_status status =
      gif_coalesce_begin(*walk->screen, options, walk->anim->num_palettes, &walk->budget, &coalescer);
  if (!status.ok()) return status;
  walk->coalescer = coalescer.get();
  walk->drawing = false;
  status = walk_blocks(f, walk);
  if (!status.ok()) return status;
  status = gif_coalesce_choose_palette(coalescer.get(), *walk->anim, walk->frame_index,
                                       &walk->anim->source);
  if (!status.ok()) return status;

  std::clearerr(f);
  if (std::fseek(f, blocks_start, SEEK_SET) != 0) return cannot_read();
  walk->next_slot = walk->screen->global_flag ? 1 : 0;
  walk->frame_index = 0;
  walk->pending = pending_control{};
  walk->drawing = true;
  status = walk_blocks(f, walk);
  if (!status.ok()) return status;
  walk->anim->coalesced = true;
  if (walk->frame_index < walk->anim->num_frames) walk->anim->num_frames = walk->frame_index;
  status.walk.cut_frame = walk->cut_frame;
  return status;
}

}  // namespace

gif_load_status gif_charge_pixels(gif_pixel_budget *budget, uint64_t pixels) {
  const bool fits = pixels <= budget->limit - std::min(budget->used, budget->limit);
  budget->used += pixels;
  gif_load_status status;
  if (!fits) {
    status.error = gif_load_error::too_large;
    status.pixels_needed = budget->used;
    status.pixel_limit = budget->limit;
  }
  return status;
}

gif_load_status gif_create_limited_bitmap(gif_pixel_budget *budget, int width, int height,
                                          BITMAP **bmp) {
  *bmp = nullptr;
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  gif_load_status status = gif_charge_pixels(budget, pixels);
  if (!status.ok()) return status;
  // The library sizes a bitmap as a signed int product of its sides.
  if (pixels > INT_MAX) {
    status.error = gif_load_error::too_large;
    status.pixels_needed = budget->used;
    status.pixel_limit = budget->limit;
    return status;
  }
  *bmp = create_bitmap(width, height);
  if (*bmp == nullptr) status.error = gif_load_error::no_memory;
  return status;
}

gif_load_status gif_read_frames(FILE *f, const gif_screen *descriptor, gif_anim *anim,
                                uint64_t max_pixels) {
  gif_read_options options;
  options.max_pixels = max_pixels;
  return gif_read_frames(f, descriptor, anim, options);
}

gif_load_status gif_read_frames(FILE *f, const gif_screen *descriptor, gif_anim *anim,
                                const gif_read_options &options) {
  walk_state walk = start_walk(descriptor, anim, options.max_pixels);
  if (options.mode == gif_frame_mode::coalesced) return read_coalesced_frames(f, &walk, options);

  const gif_load_status canvas_made =
      create_limited_bitmap(&walk, descriptor->width, descriptor->height, &walk.canvas);
  if (!canvas_made.ok()) return canvas_made;
  walk.clear_color = descriptor->global_flag ? descriptor->background : 0;
  clear_to_color(walk.canvas, walk.clear_color);

  gif_load_status status = walk_blocks(f, &walk);
  destroy_bitmap(walk.canvas);
  if (!status.ok()) return status;
  // Fewer images than the pre-scan counted: only the frames made are kept,
  // so that no record is left without its bitmap.
  if (walk.frame_index < anim->num_frames) anim->num_frames = walk.frame_index;
  status.walk.cut_frame = walk.cut_frame;
  return status;
}

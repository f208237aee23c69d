// The block walk: graphic control extensions, image descriptors and local
// colour tables, and the compositing of every image onto the canvas. The walk
// gathers each image's data into the window of images in flight
// (gif_window.h), whose threads decode it, and hands each decoded image, in
// the file's order, to the compositor the read options choose: the regions'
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
#include "gif_window.h"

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

gif_load_status cannot_read() {
  gif_load_status status;
  status.error = gif_load_error::cannot_read;
  status.os_error = errno;
  return status;
}

gif_load_status failed(gif_load_error error) {
  gif_load_status status;
  status.error = error;
  return status;
}

// Where the walk stands; bounds every write by what the loader allocated.
struct walk_state {
  const gif_screen *screen;
  gif_anim *anim;
  BITMAP *canvas;           // the regions' compositor's
  int clear_color;
  int32_t next_slot;
  int32_t frame_index;      // the images gathered so far
  pending_control pending;
  gif_pixel_budget budget;  // for the canvas and every frame's bitmap
  bool file_ended;          // the file ended before an image's data
  int32_t cut_frame;        // the frame whose data the file ended inside, or -1
  // Coalesced frames: the compositor, which of its two walks this is, and
  // the decoding buffer charged for both, the largest image's so far.
  gif_coalescer *coalescer;
  bool drawing;
  uint64_t decoding_charged;
  // The images gathered and not yet composited, and what the pre-scan
  // found of the images.
  gif_window *window;
  const gif_image_totals *images;
  // Bitmaps made before the decoding threads start, by frame, of the sizes
  // the pre-scan found (null where none was made or it is taken).
  std::vector<BITMAP *> *made_before;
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

bool inside_screen(const walk_state &walk, const gif_image_block &image) {
  return image.width > 0 && image.height > 0 && image.left + image.width <= walk.canvas->w &&
         image.top + image.height <= walk.canvas->h;
}

size_t pixels_of(const gif_image_block &image) {
  return static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
}

// The frame's bitmap, charged to the budget as create_limited_bitmap does:
// the one made before the walk when it has the image's size, else a new one.
gif_load_status make_frame_bitmap(walk_state *walk, int width, int height, BITMAP **bmp) {
  std::vector<BITMAP *> &before = *walk->made_before;
  const size_t k = static_cast<size_t>(walk->frame_index);
  BITMAP *spare = k < before.size() ? before[k] : nullptr;
  if (spare == nullptr || spare->w != width || spare->h != height)
    return create_limited_bitmap(walk, width, height, bmp);
  before[k] = nullptr;
  // Its size fitted the library's int when it was made, as the check of
  // create_limited_bitmap asks.
  const gif_load_status charged =
      gif_charge_pixels(&walk->budget, static_cast<uint64_t>(width) * static_cast<uint64_t>(height));
  if (!charged.ok()) {
    destroy_bitmap(spare);
    *bmp = nullptr;
    return charged;
  }
  *bmp = spare;
  return charged;
}

// Has the image decoded into its own buffer of its size, kept from image to
// image in its place of the window: nothing is decoded when it cannot be
// made.
void decode_into_buffer(gif_image_in_flight *image) {
  const size_t capacity = pixels_of(image->block);
  image->pixels = nullptr;
  image->capacity = 0;
  if (capacity == 0) return;
  try {
    if (image->buffer.size() < capacity) image->buffer.resize(capacity);
  } catch (const std::bad_alloc &) {
    return;
  }
  image->pixels = image->buffer.data();
  image->capacity = capacity;
}

// The regions' compositor's part of gathering an image: the frame's bitmap,
// and where the image is decoded. An image within the screen, stored row
// after row, is decoded straight into it.
gif_load_status prepare_region(walk_state *walk, gif_image_in_flight *image, gif_frame *frame) {
  const gif_image_block &block = image->block;
  BITMAP *bmp = nullptr;
  const gif_load_status made = make_frame_bitmap(walk, block.width, block.height, &bmp);
  if (!made.ok()) return made;
  frame->bmp = bmp;
  image->bitmap = bmp;
  if (inside_screen(*walk, block) && !block.interlace && rows_in_one_run(bmp)) {
    image->pixels = bmp->line[0];
    image->capacity = pixels_of(block);
  } else {
    decode_into_buffer(image);
  }
  return gif_load_status{};
}

// The coalescing compositor's part: the decoding buffer charged when the
// image is the largest so far, and on the drawing walk the frame's
// screen-sized bitmap.
gif_load_status prepare_coalesced(walk_state *walk, gif_image_in_flight *image, gif_frame *frame) {
  const uint64_t capacity = pixels_of(image->block);
  if (capacity > walk->decoding_charged) {
    const gif_load_status charged =
        gif_charge_pixels(&walk->budget, capacity - walk->decoding_charged);
    if (!charged.ok()) return charged;
    walk->decoding_charged = capacity;
  }
  decode_into_buffer(image);
  if (image->capacity < capacity) return failed(gif_load_error::no_memory);
  image->bitmap = nullptr;
  if (!walk->drawing) return gif_load_status{};
  const gif_load_status made =
      create_limited_bitmap(walk, walk->screen->width, walk->screen->height, &image->bitmap);
  frame->bmp = image->bitmap;
  return made;
}

// An image that lies within the logical screen, decoded. Each row is
// composited with the canvas beneath it: transparent pixels, and pixels the
// data ends before, show the canvas. The canvas then takes the frame's
// pixels unless the disposal method says otherwise.
void compose_inside_screen(walk_state *walk, const gif_image_in_flight &image) {
  const gif_image_block &block = image.block;
  BITMAP *bmp = image.bitmap;
  const size_t width = block.width;
  const size_t count = image.count;
  const bool canvas_keeps_frame =
      block.disposal != DISPOSE_TO_BACKGROUND && block.disposal != DISPOSE_TO_PREVIOUS;
  const bool see_through = block.trans >= 0 && block.trans <= 255;
  const std::vector<int32_t> row_table = gif_row_table(block.height, block.interlace);
  for (size_t k = 0; k < row_table.size(); ++k) {
    uint8_t *row = bmp->line[row_table[k]];
    uint8_t *under = walk->canvas->line[block.top + row_table[k]] + block.left;
    // Pixels of this row that the data holds; none when the buffer could
    // not be made (the data was then read past).
    const size_t done = count > k * width ? std::min(count - k * width, width) : 0;
    const uint8_t *decoded = done > 0 ? image.pixels + k * width : nullptr;
    if (canvas_keeps_frame) {
      // Drawn onto the canvas, whose row is then the frame's row; a whole
      // row of the frame's own, decoded in place, is that already.
      if (done > 0) gif_draw_row(under, decoded, under, done, block.trans);
      if (decoded != row || done < width || see_through) std::memcpy(row, under, width);
    } else {
      if (done > 0) gif_draw_row(row, decoded, under, done, block.trans);
      std::memcpy(row + done, under + done, width - done);
    }
  }
  if (block.disposal == DISPOSE_TO_BACKGROUND)
    rectfill(walk->canvas, block.left, block.top, block.left + block.width - 1,
             block.top + block.height - 1, walk->clear_color);
}

// An image that reaches past the logical screen, or has no pixels. The
// frame's bitmap starts as its region of the canvas, and any part of it
// outside the screen at the canvas's clear colour. The image is drawn into
// it whole, and only the part inside the screen is composited back, so
// nothing is drawn outside the canvas.
void compose_beyond_screen(walk_state *walk, const gif_image_in_flight &image) {
  const gif_image_block &block = image.block;
  BITMAP *canvas = walk->canvas;
  BITMAP *bmp = image.bitmap;
  clear_to_color(bmp, walk->clear_color);
  blit(canvas, bmp, block.left, block.top, 0, 0, block.width, block.height);
  gif_draw_decoded(bmp, image.pixels, image.count, block.interlace, block.trans);
  if (block.width == 0 || block.height == 0) return;
  switch (block.disposal) {
    case DISPOSE_TO_BACKGROUND:
      rectfill(canvas, block.left, block.top, block.left + block.width - 1,
               block.top + block.height - 1, walk->clear_color);
      break;
    case DISPOSE_TO_PREVIOUS:
      break;  // the canvas still holds what the frame was drawn over
    default:
      blit(bmp, canvas, 0, 0, block.left, block.top, block.width, block.height);
      break;
  }
}

// One decoded image, composited by the walk's compositor: the regions' one
// here, or the coalescing one, whose tally walk makes no bitmap.
gif_load_status compose_image(walk_state *walk, const gif_image_in_flight &image) {
  if (walk->coalescer != nullptr) {
    if (!walk->drawing)
      return gif_coalesce_tally(walk->coalescer, image.block, image.pixels, image.count);
    return gif_coalesce_draw(walk->coalescer, image.block, image.pixels, image.count,
                             image.bitmap);
  }
  if (inside_screen(*walk, image.block))
    compose_inside_screen(walk, image);
  else
    compose_beyond_screen(walk, image);
  return gif_load_status{};
}

// Composites the oldest image in flight, once decoded.
gif_load_status compose_oldest(walk_state *walk) {
  const gif_image_in_flight *image = gif_window_oldest(walk->window);
  if (image == nullptr) return gif_load_status{};
  const gif_load_status composed = compose_image(walk, *image);
  gif_window_retire(walk->window);
  return composed;
}

// Composites the images in flight that are decoded already, oldest first,
// up to the first that is not.
gif_load_status compose_decoded(walk_state *walk) {
  for (const gif_image_in_flight *image = gif_window_oldest_if_decoded(walk->window);
       image != nullptr; image = gif_window_oldest_if_decoded(walk->window)) {
    const gif_load_status composed = compose_image(walk, *image);
    gif_window_retire(walk->window);
    if (!composed.ok()) return composed;
  }
  return gif_load_status{};
}

// Composites the oldest images until the window has room for one more.
gif_load_status make_room(walk_state *walk) {
  while (gif_window_next(walk->window) == nullptr) {
    const gif_load_status composed = compose_oldest(walk);
    if (!composed.ok()) return composed;
  }
  return gif_load_status{};
}

// Composites every image in flight, in order.
gif_load_status compose_all(walk_state *walk) {
  for (;;) {
    const gif_image_in_flight *image = gif_window_oldest(walk->window);
    if (image == nullptr) return gif_load_status{};
    const gif_load_status composed = compose_image(walk, *image);
    gif_window_retire(walk->window);
    if (!composed.ok()) return composed;
  }
}

// The image's data reached the end of the file before its terminator.
void note_cut_data(FILE *f, walk_state *walk) {
  if (std::feof(f) && walk->cut_frame < 0) walk->cut_frame = walk->frame_index;
}

// One image, after its 0x2C separator: its frame's record, then what the
// compositor needs of it gathered into the window's next place (which the
// walk has made room for), to be decoded and composited in turn. A file
// that ends before the image's data sets walk->file_ended and is no failure.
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

  gif_image_in_flight *gathered = gif_window_next(walk->window);
  gif_image_block &block = gathered->block;
  block.left = image.left;
  block.top = image.top;
  block.width = image.width;
  block.height = image.height;
  block.interlace = image.interlace;
  block.min_code_size = min_code_size;
  block.table_slot = pal;
  block.disposal = walk->pending.disposal;
  block.trans = walk->pending.trans;
  gathered->count = 0;
  const gif_load_status prepared = walk->coalescer != nullptr
                                       ? prepare_coalesced(walk, gathered, &frame)
                                       : prepare_region(walk, gathered, &frame);
  if (!prepared.ok()) return prepared;
  const std::vector<uint64_t> &spans = walk->images->data_spans;
  const size_t k = static_cast<size_t>(walk->frame_index);
  gif_read_image_data(f, &gathered->data, k < spans.size() ? spans[k] : 0);
  note_cut_data(f, walk);
  ++walk->frame_index;
  gif_window_submit(walk->window);
  return gif_load_status{};
}

// Walks the blocks from where the stream stands to the trailer or the end of
// the file, handing every image to the walk's compositor. The compositor
// takes them in order, so a failure of an image it composites comes before
// a failure of the walk's at a later image, as if each image had been
// composited as soon as it was read.
gif_load_status walk_blocks(FILE *f, walk_state *walk) {
  gif_load_status walked;
  gif_load_status composed;
  walk->file_ended = false;
  for (int c = std::getc(f); c != EOF && c != GIF_TRAILER; c = std::getc(f)) {
    if (c == GIF_EXTENSION_INTRODUCER) {
      read_extension(f, &walk->pending);
    } else if (c == GIF_IMAGE_SEPARATOR) {
      composed = make_room(walk);
      if (!composed.ok()) break;
      walked = read_image(f, walk);
      if (!walked.ok()) break;
      walk->pending = pending_control{};
      composed = compose_decoded(walk);
      if (!composed.ok()) break;
      if (walk->file_ended) break;
    }
  }
  if (composed.ok()) composed = compose_all(walk);
  if (!composed.ok()) return composed;
  if (!walked.ok()) return walked;
  // A read error ends the walk too; it must not pass for the end of the file.
  if (std::ferror(f)) return cannot_read();
  return gif_load_status{};
}

walk_state start_walk(const gif_screen *descriptor, gif_anim *anim, uint64_t max_pixels,
                      gif_window *window, const gif_image_totals *images,
                      std::vector<BITMAP *> *made_before) {
  walk_state walk{};
  walk.screen = descriptor;
  walk.anim = anim;
  walk.next_slot = 0;
  walk.budget.limit = max_pixels;
  walk.budget.used = 0;
  walk.file_ended = false;
  walk.cut_frame = -1;
  walk.window = window;
  walk.images = images;
  walk.made_before = made_before;
  if (descriptor->global_flag) {
    if (anim->palettes != nullptr && anim->num_palettes > 0)
      std::memcpy(anim->palettes[0], descriptor->palette, 768);
    walk.next_slot = 1;
  }
  if (anim->frames == nullptr) anim->num_frames = 0;
  return walk;
}

// The pixels of a batch of images for a decoding thread: a batch costs a
// thread's wake-up and the window's lock, and its decoding about half a
// millisecond. Animations of 160x120 frames load fastest with batches of
// this size among 2^16 to 2^20 pixels.
constexpr uint64_t BATCH_PIXELS = uint64_t{1} << 18;
constexpr uint64_t MOST_IMAGES_PER_BATCH = 64;

// The frames' bitmaps made before the decoding threads start: making a
// bitmap maps memory, which waits for the page faults of threads writing
// into the bitmaps made before it, a good part of the walk's time while
// they decode. Those the walk does not take are destroyed with the record.
struct frame_bitmaps {
  explicit frame_bitmaps(const std::vector<gif_image_totals::size> &sizes) {
    bitmaps.reserve(sizes.size());
    for (const gif_image_totals::size &size : sizes)
      bitmaps.push_back(size.width > 0 && size.height > 0 ? create_bitmap(size.width, size.height)
                                                           : nullptr);
  }
  ~frame_bitmaps() {
    for (BITMAP *bmp : bitmaps)
      if (bmp != nullptr) destroy_bitmap(bmp);
  }
  frame_bitmaps(const frame_bitmaps &) = delete;
  frame_bitmaps &operator=(const frame_bitmaps &) = delete;
  std::vector<BITMAP *> bitmaps;
};

// How many threads decode and how many images the window holds.
struct window_shape {
  uint32_t threads = 1;
  size_t images = 1;
};

// About what the images in flight keep allocated beyond the frames'
// bitmaps: their data and, coalesced, their decoding buffers. Coalesced
// frames keep working copies of the screen while the walks last, which the
// images in flight add to, so the window holds no more than this, and
// fewer threads decode when it holds too few images for them. The frames
// as stored decode into their bitmaps: their window holds at least an image
// for each thread and one more, whose data, if large, the allocator gives
// back when the load ends, before the dithering's memory is made.
constexpr uint64_t WINDOW_BYTES = uint64_t{1} << 20;

// A batch for each thread and one the walk gathers meanwhile, within
// WINDOW_BYTES as above; one image when the walk decodes alone.
window_shape shape_window(uint32_t threads, const gif_image_totals &images, gif_frame_mode mode) {
  window_shape shape;
  if (threads <= 1 || images.images == 0) return shape;
  const uint64_t average = std::max<uint64_t>(images.pixels / images.images, 1);
  const uint64_t per_batch = std::min((BATCH_PIXELS + average - 1) / average, MOST_IMAGES_PER_BATCH);
  uint64_t spans = 0;
  for (const uint64_t span : images.data_spans) spans += span;
  const bool coalesced = mode == gif_frame_mode::coalesced;
  const uint64_t image_bytes =
      std::max<uint64_t>(spans / images.images * 9 / 8 + (coalesced ? images.largest : 0), 1);
  const uint64_t fit = WINDOW_BYTES / image_bytes;
  uint64_t decoding = threads;
  if (coalesced) decoding = std::min(decoding, fit / per_batch > 0 ? fit / per_batch - 1 : 0);
  if (decoding <= 1) return shape;
  const uint64_t wanted = (decoding + 1) * per_batch;
  shape.threads = static_cast<uint32_t>(decoding);
  shape.images = static_cast<size_t>(std::min({wanted, std::max(fit, decoding + 1), images.images}));
  return shape;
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

uint32_t gif_decoding_threads(const gif_read_options &options, const gif_image_totals &images) {
  const uint64_t decoded = options.mode == gif_frame_mode::coalesced ? 2 * images.pixels : images.pixels;
  const uint64_t per_thread = std::max<uint64_t>(options.pixels_per_thread, 1);
  const uint64_t useful = std::min(images.images, decoded / per_thread);
  if (useful <= 1) return 1;
  uint64_t wanted = options.threads;
  if (wanted == 0)
    wanted = options.cpu_count != nullptr ? options.cpu_count(options.cpu_count_user) : 1;
  return static_cast<uint32_t>(std::max<uint64_t>(1, std::min({wanted, useful, GIF_MOST_DECODING_THREADS})));
}

gif_load_status gif_read_frames(FILE *f, const gif_screen *descriptor, gif_anim *anim,
                                const gif_read_options &options) {
  return gif_read_frames(f, descriptor, anim, options, gif_image_totals{});
}

gif_load_status gif_read_frames(FILE *f, const gif_screen *descriptor, gif_anim *anim,
                                const gif_read_options &options, const gif_image_totals &images) {
  const window_shape shape = shape_window(options.threads, images, options.mode);
  frame_bitmaps made_before(shape.threads > 1 && options.mode == gif_frame_mode::regions
                                      ? images.sizes
                                      : std::vector<gif_image_totals::size>{});
  const gif_window_ptr window = gif_window_open(shape.threads, shape.images, BATCH_PIXELS);
  if (!window) return failed(gif_load_error::no_memory);
  walk_state walk =
      start_walk(descriptor, anim, options.max_pixels, window.get(), &images, &made_before.bitmaps);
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

#include "gif_coalesce.h"

#include <allegro.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "gif_quantize.h"

namespace {

// A paint is what drew a pixel: 0 for nothing (transparent), else the
// palette slot (-1 for none) plus 2 in the upper 24 bits and the colour index
// in the low 8. Slots beyond MAX_PAINT_SLOT, which no file within the pixel
// limit reaches, are painted as having no table.
using paint = uint32_t;
constexpr paint NO_PAINT = 0;
constexpr int32_t MAX_PAINT_SLOT = (1 << 24) - 4;

paint paint_of(int32_t slot, uint8_t index) {
  if (slot < -1 || slot > MAX_PAINT_SLOT) slot = -1;
  return static_cast<paint>(slot + 2) << 8 | index;
}
int32_t slot_of(paint p) { return static_cast<int32_t>(p >> 8) - 2; }
uint8_t index_of(paint p) { return static_cast<uint8_t>(p & 0xFF); }

// Pixel counts by paint: one array of 256 counts for each palette slot that
// draws (and one for no table), made when the slot first draws, and one
// count for nothing drawn. The tally walk adds to it for every pixel a frame
// changes, so a count is an index into an array, without a search.
class paint_counts {
  // A paint's row: 0 for no table, the slot + 1 for a slot; past every row
  // for a paint of no slot.
  static size_t row_of(paint p) {
    const int32_t row = slot_of(p) + 1;
    return row < 0 ? SIZE_MAX : static_cast<size_t>(row);
  }

 public:
  explicit paint_counts(size_t slots) : by_slot_(slots + 1) {}

  void add(paint p, uint64_t count) {
    if (p == NO_PAINT) {
      nothing_ += count;
      return;
    }
    const size_t row = row_of(p);
    if (row != last_row_) {
      if (row >= by_slot_.size()) return;  // no slot the walk hands out
      if (!by_slot_[row]) by_slot_[row].reset(new uint64_t[256]());
      last_row_ = row;
      last_ = by_slot_[row].get();
    }
    last_[index_of(p)] += count;
  }

  uint64_t count_of(paint p) const {
    if (p == NO_PAINT) return nothing_;
    const size_t row = row_of(p);
    return row < by_slot_.size() && by_slot_[row] ? by_slot_[row][index_of(p)] : 0;
  }

  // Calls visit(paint, count) for every paint drawn, nothing drawn aside.
  template <class F>
  void each(F visit) const {
    for (size_t row = 0; row < by_slot_.size(); ++row)
      if (by_slot_[row])
        for (size_t i = 0; i < 256; ++i)
          visit(paint_of(static_cast<int32_t>(row) - 1, static_cast<uint8_t>(i)), by_slot_[row][i]);
  }

 private:
  std::vector<std::unique_ptr<uint64_t[]>> by_slot_;  // row 0: no table
  uint64_t nothing_ = 0;
  size_t last_row_ = SIZE_MAX;
  uint64_t *last_ = nullptr;
};

// The part of an image that lies on the screen, in the screen's coordinates.
struct screen_rect {
  int32_t left = 0, top = 0, width = 0, height = 0;
};

screen_rect clipped(const gif_image_block &image, int32_t screen_width, int32_t screen_height) {
  screen_rect r;
  r.left = image.left;
  r.top = image.top;
  r.width = std::max(0, std::min<int32_t>(image.width, screen_width - image.left));
  r.height = std::max(0, std::min<int32_t>(image.height, screen_height - image.top));
  if (r.width == 0 || r.height == 0) r.width = r.height = 0;  // no pixel on the screen
  return r;
}

}  // namespace

struct gif_coalescer {
  int32_t width = 0, height = 0;
  size_t screen_pixels = 0;
  bool global_table = false;
  int32_t transparent_index = -1;  // the caller's, or -1
  uint8_t free_entry = 255;        // for transparency among the shown colours
  gif_pixel_budget *budget = nullptr;

  // The tally walk: each pixel's paint, the frame it was first shown in as
  // that paint, what the next image's disposal 3 restores, the pixel counts
  // of every frame so far, and what the images use.
  std::vector<paint> paints;
  std::vector<uint32_t> shown_since;
  std::vector<paint> saved_paints;
  paint_counts counts{0};
  uint32_t frames_tallied = 0;
  bool other_tables = false;  // an image drew with a local table, or with none
  bool marks_transparency = false;

  // The drawing walk: the canvas of source indices, what disposal 3 restores,
  // and the source index of every paint shown.
  std::vector<uint8_t> indices;
  std::vector<uint8_t> saved_indices;
  bool global_palette = false;  // source indices are the global table's
  uint8_t transparent_entry = 0;
  std::unordered_map<paint, uint8_t> entry_of_paint;
};

void gif_coalescer_deleter::operator()(gif_coalescer *coalescer) const { delete coalescer; }

namespace {

// The tally walk's working copies and the drawing walk's, in bytes a pixel,
// and the tally's counts, in bytes a palette slot.
constexpr uint64_t TALLY_BYTES_PER_PIXEL = 3 * sizeof(uint32_t);
constexpr uint64_t DRAWING_BYTES_PER_PIXEL = 2;
constexpr uint64_t COUNT_BYTES_PER_SLOT = 256 * sizeof(uint64_t) + sizeof(void *);

gif_load_status failed(gif_load_error error) {
  gif_load_status status;
  status.error = error;
  return status;
}

// Where pixel (x, y) of the screen lies in a canvas.
size_t at_pixel(const gif_coalescer &c, int32_t x, int32_t y) {
  return static_cast<size_t>(y) * static_cast<size_t>(c.width) + static_cast<size_t>(x);
}

// Calls draw(screen offset, colour index) for every one of the image's
// `count` decoded pixels that lies on the screen and is not the image's
// transparent index.
template <class F>
void each_drawn_pixel(const gif_coalescer &c, const gif_image_block &image,
                      const uint8_t *decoded, size_t count, F draw) {
  const screen_rect r = clipped(image, c.width, c.height);
  if (r.width == 0 || r.height == 0) return;
  const std::vector<int32_t> rows = gif_row_table(image.height, image.interlace);
  const size_t image_width = image.width;
  for (size_t k = 0; k < rows.size() && k * image_width < count; ++k) {
    const int32_t y = image.top + rows[k];
    if (y >= c.height) continue;
    const size_t done = std::min<size_t>(count - k * image_width, static_cast<size_t>(r.width));
    const uint8_t *row = decoded + k * image_width;
    const size_t at = at_pixel(c, r.left, y);
    for (size_t x = 0; x < done; ++x)
      if (row[x] != image.trans) draw(at + x, row[x]);
  }
}

template <class T, class F>
void each_in_rect(const gif_coalescer &c, const screen_rect &r, std::vector<T> *canvas, F visit) {
  for (int32_t y = 0; y < r.height; ++y) {
    const size_t at = at_pixel(c, r.left, r.top + y);
    for (size_t x = 0; x < static_cast<size_t>(r.width); ++x) visit(at + x, &(*canvas)[at + x]);
  }
}

template <class T>
void save_rect(const gif_coalescer &c, const screen_rect &r, const std::vector<T> &canvas,
               std::vector<T> *saved) {
  saved->clear();
  for (int32_t y = 0; y < r.height; ++y) {
    const auto row = canvas.begin() + static_cast<std::ptrdiff_t>(at_pixel(c, r.left, r.top + y));
    saved->insert(saved->end(), row, row + r.width);
  }
}

// A pixel of the tally's canvas takes another paint from frame `frame` on:
// the frames that showed its old paint are counted.
void repaint(gif_coalescer *c, size_t at, paint p, uint32_t frame) {
  if (c->paints[at] == p) return;
  c->counts.add(c->paints[at], frame - c->shown_since[at]);
  c->paints[at] = p;
  c->shown_since[at] = frame;
}

// The colour a paint shows: its table's entry, black for no table (or a slot
// the loader has no room for, or an index past the table, whose entries are
// black).
std::array<uint8_t, 3> colour_of(const gif_anim &anim, paint p) {
  const int32_t slot = slot_of(p);
  if (slot < 0 || slot >= anim.num_palettes || anim.palettes == nullptr) return {0, 0, 0};
  const uint8_t *c = anim.palettes[slot] + size_t{3} * index_of(p);
  return {c[0], c[1], c[2]};
}

uint32_t packed(const std::array<uint8_t, 3> &rgb) {
  return static_cast<uint32_t>(rgb[0]) << 16 | static_cast<uint32_t>(rgb[1]) << 8 | rgb[2];
}

void set_entry(gif_source_palette *source, size_t entry, const std::array<uint8_t, 3> &rgb) {
  std::memcpy(source->colors + 3 * entry, rgb.data(), 3);
}

// The entry of the n-th of the shown (or quantised) colours, which pass over
// the free entry.
uint8_t colour_entry(const gif_coalescer &c, size_t n) {
  return static_cast<uint8_t>(n < c.free_entry ? n : n + 1);
}

// Each shown colour its own entry, in the order of their values, or the
// quantiser's entries when there are more than 255 of them; the free entry
// is the transparent one.
void choose_shown_colours(gif_coalescer *c, const gif_anim &anim,
                          const std::vector<paint> &shown_paints, gif_source_palette *source) {
  std::unordered_map<uint32_t, size_t> colour_number;
  std::vector<gif_counted_colour> colours;
  for (paint p : shown_paints) {
    const std::array<uint8_t, 3> rgb = colour_of(anim, p);
    const auto found = colour_number.emplace(packed(rgb), colours.size());
    if (found.second) colours.push_back({rgb, 0});
    colours[found.first->second].count += c->counts.count_of(p);
  }
  std::sort(colours.begin(), colours.end(), [](const gif_counted_colour &a, const gif_counted_colour &b) {
    return packed(a.rgb) < packed(b.rgb);
  });
  source->shown_colours = static_cast<uint32_t>(colours.size());
  std::vector<uint8_t> entry_of_colour(colours.size());
  if (colours.size() <= 255) {
    for (size_t i = 0; i < colours.size(); ++i) {
      entry_of_colour[i] = colour_entry(*c, i);
      set_entry(source, entry_of_colour[i], colours[i].rgb);
    }
  } else {
    const gif_quantized reduced = gif_quantize_colours(colours, 255);
    for (size_t e = 0; e < reduced.palette.size(); ++e)
      set_entry(source, colour_entry(*c, e), reduced.palette[e]);
    for (size_t i = 0; i < colours.size(); ++i)
      entry_of_colour[i] = colour_entry(*c, reduced.entry_of[i]);
    source->reduced = true;
  }
  for (size_t i = 0; i < colours.size(); ++i) colour_number[packed(colours[i].rgb)] = i;
  for (paint p : shown_paints)
    c->entry_of_paint[p] = entry_of_colour[colour_number[packed(colour_of(anim, p))]];
  c->transparent_entry = c->free_entry;
  source->transparent = c->free_entry;
}

// The source index of each colour index the image draws with.
void entries_of_image(const gif_coalescer &c, const gif_image_block &image, uint8_t *entries) {
  for (int i = 0; i < 256; ++i) {
    const uint8_t index = static_cast<uint8_t>(i);
    if (i == c.transparent_index) {
      entries[i] = c.transparent_entry;
    } else if (c.global_palette) {
      entries[i] = index;
    } else {
      const auto found = c.entry_of_paint.find(paint_of(image.table_slot, index));
      entries[i] = found != c.entry_of_paint.end() ? found->second : 0;
    }
  }
}

}  // namespace

uint64_t gif_coalesced_pixels(uint64_t screen_pixels, uint64_t images, uint64_t largest_image,
                              uint64_t table_slots) {
  const uint64_t per_screen_pixel = images + TALLY_BYTES_PER_PIXEL + DRAWING_BYTES_PER_PIXEL;
  const uint64_t counts = COUNT_BYTES_PER_SLOT * (table_slots + 1);  // at most 2^31 slots
  if (screen_pixels != 0 && per_screen_pixel > (UINT64_MAX - largest_image - counts) / screen_pixels)
    return UINT64_MAX;
  return screen_pixels * per_screen_pixel + largest_image + counts;
}

gif_load_status gif_coalesce_begin(const gif_screen &descriptor, const gif_read_options &options,
                                   int32_t table_slots, gif_pixel_budget *budget,
                                   gif_coalescer_ptr *coalescer) {
  gif_coalescer_ptr c(new (std::nothrow) gif_coalescer);
  if (!c) return failed(gif_load_error::no_memory);
  c->width = descriptor.width;
  c->height = descriptor.height;
  c->screen_pixels = static_cast<size_t>(descriptor.width) * descriptor.height;
  c->global_table = descriptor.global_flag != 0;
  const int32_t index = options.transparent_index;
  c->transparent_index = index >= 0 && index <= 255 ? index : -1;
  c->free_entry = static_cast<uint8_t>(std::clamp(options.transparent_entry, 0, 255));
  c->budget = budget;
  const uint64_t slots = static_cast<uint64_t>(std::max(table_slots, 0));
  const gif_load_status charged = gif_charge_pixels(
      budget, TALLY_BYTES_PER_PIXEL * c->screen_pixels + COUNT_BYTES_PER_SLOT * (slots + 1));
  if (!charged.ok()) return charged;
  try {
    c->counts = paint_counts(static_cast<size_t>(slots));
    c->paints.assign(c->screen_pixels, NO_PAINT);
    c->shown_since.assign(c->screen_pixels, 0);
    c->saved_paints.reserve(c->screen_pixels);
  } catch (const std::bad_alloc &) {
    return failed(gif_load_error::no_memory);
  }
  *coalescer = std::move(c);
  return gif_load_status{};
}

gif_load_status gif_coalesce_tally(gif_coalescer *c, const gif_image_block &image,
                                   const uint8_t *decoded, size_t count) {
  try {
    if (image.table_slot != 0 || !c->global_table) c->other_tables = true;
    if (image.trans >= 0) c->marks_transparency = true;
    const uint32_t frame = c->frames_tallied++;
    const screen_rect r = clipped(image, c->width, c->height);
    if (image.disposal == GIF_DISPOSE_TO_PREVIOUS) save_rect(*c, r, c->paints, &c->saved_paints);
    each_drawn_pixel(*c, image, decoded, count, [&](size_t at, uint8_t index) {
      repaint(c, at, index == c->transparent_index ? NO_PAINT : paint_of(image.table_slot, index),
              frame);
    });
    // The frame is shown; its disposal acts from the next frame on.
    if (image.disposal == GIF_DISPOSE_TO_BACKGROUND) {
      each_in_rect(*c, r, &c->paints, [&](size_t at, paint *) { repaint(c, at, NO_PAINT, frame + 1); });
    } else if (image.disposal == GIF_DISPOSE_TO_PREVIOUS) {
      size_t k = 0;
      each_in_rect(*c, r, &c->paints,
                   [&](size_t at, paint *) { repaint(c, at, c->saved_paints[k++], frame + 1); });
    }
    return gif_load_status{};
  } catch (const std::bad_alloc &) {
    return failed(gif_load_error::no_memory);
  }
}

gif_load_status gif_coalesce_choose_palette(gif_coalescer *c, const gif_anim &anim,
                                            int32_t frames, gif_source_palette *source) {
  try {
    const uint32_t end = static_cast<uint32_t>(std::max(frames, 0));
    for (size_t at = 0; at < c->screen_pixels; ++at) c->counts.add(c->paints[at], end - c->shown_since[at]);
    std::vector<paint>().swap(c->paints);
    std::vector<uint32_t>().swap(c->shown_since);
    std::vector<paint>().swap(c->saved_paints);

    std::memset(source->colors, 0, sizeof source->colors);
    source->transparent = -1;
    source->shown_colours = 0;
    source->reduced = false;
    std::vector<paint> shown_paints;
    c->counts.each([&](paint p, uint64_t count) {
      if (p != NO_PAINT && count > 0) shown_paints.push_back(p);
    });
    std::sort(shown_paints.begin(), shown_paints.end());
    const bool transparency_shown = c->counts.count_of(NO_PAINT) > 0;
    c->global_palette = c->global_table && !c->other_tables && !c->marks_transparency &&
                        (!transparency_shown || c->transparent_index >= 0);
    if (c->global_palette) {
      // The file's own indices, so that such files come out as in the
      // regions' mode; transparency only through the caller's index.
      std::memcpy(source->colors, anim.palettes[0], sizeof source->colors);
      std::vector<uint32_t> distinct;
      distinct.reserve(shown_paints.size());
      for (paint p : shown_paints) distinct.push_back(packed(colour_of(anim, p)));
      std::sort(distinct.begin(), distinct.end());
      source->shown_colours =
          static_cast<uint32_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
      source->transparent = c->transparent_index;
      c->transparent_entry = static_cast<uint8_t>(std::max(c->transparent_index, 0));
    } else {
      choose_shown_colours(c, anim, shown_paints, source);
    }

    const gif_load_status charged =
        gif_charge_pixels(c->budget, DRAWING_BYTES_PER_PIXEL * c->screen_pixels);
    if (!charged.ok()) return charged;
    c->indices.assign(c->screen_pixels, c->transparent_entry);
    c->saved_indices.reserve(c->screen_pixels);
    return gif_load_status{};
  } catch (const std::bad_alloc &) {
    return failed(gif_load_error::no_memory);
  }
}

gif_load_status gif_coalesce_draw(gif_coalescer *c, const gif_image_block &image,
                                  const uint8_t *decoded, size_t count, BITMAP *bmp) {
  try {
    uint8_t entries[256];
    entries_of_image(*c, image, entries);
    const screen_rect r = clipped(image, c->width, c->height);
    if (image.disposal == GIF_DISPOSE_TO_PREVIOUS) save_rect(*c, r, c->indices, &c->saved_indices);
    each_drawn_pixel(*c, image, decoded, count,
                     [&](size_t at, uint8_t index) { c->indices[at] = entries[index]; });
    for (int32_t y = 0; y < c->height && c->width > 0; ++y)
      std::memcpy(bmp->line[y], c->indices.data() + static_cast<size_t>(y) * static_cast<size_t>(c->width),
                  static_cast<size_t>(c->width));
    if (image.disposal == GIF_DISPOSE_TO_BACKGROUND) {
      each_in_rect(*c, r, &c->indices, [&](size_t, uint8_t *p) { *p = c->transparent_entry; });
    } else if (image.disposal == GIF_DISPOSE_TO_PREVIOUS) {
      size_t k = 0;
      each_in_rect(*c, r, &c->indices, [&](size_t, uint8_t *p) { *p = c->saved_indices[k++]; });
    }
    return gif_load_status{};
  } catch (const std::bad_alloc &) {
    return failed(gif_load_error::no_memory);
  }
}

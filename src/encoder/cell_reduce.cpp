// Cell colour reduction: a candidate set of at most four target colours from
// the cell's sorted, group-averaged channels, the error of a set, and the
// remap of the cell's pixels to a set.
#include "quorvel.h"

namespace {

constexpr int MAX_CELL_SIDE = 5;
constexpr int MAX_CELL_PIXELS = MAX_CELL_SIDE * MAX_CELL_SIDE;

bool is_transparent(const quorvel_context *context, uint8_t pixel) {
  return int32_t{pixel} == int32_t{context->transparent};
}

bool cell_fits(const quorvel_cell *cell) {
  return cell->width <= MAX_CELL_SIDE && cell->height <= MAX_CELL_SIDE;
}

// Nearest usable target colour 1-255 of an RGB triple; ties go to the lowest
// index, and 0 stands for "none usable".
uint8_t nearest_target(const quorvel_context *context, uint8_t r, uint8_t g, uint8_t b) {
  uint32_t best = QUORVEL_NO_DIST;
  uint8_t choice = 0;
  for (int j = 1; j < 256; ++j) {
    if (!context->usable[j]) continue;
    const uint8_t *dst = context->dst_palette[j];
    const uint32_t d =
        context->sq_red[r][dst[0]] + context->sq_green[g][dst[1]] + context->sq_blue[b][dst[2]];
    if (d < best) {
      best = d;
      choice = static_cast<uint8_t>(j);
    }
  }
  return choice;
}

// The set entry with the strictly smallest `dist` from source colour p,
// passing over entries equal to the transparent index; 0 when none qualifies.
uint8_t choose_member(const quorvel_cell *cell, uint8_t p) {
  const quorvel_context *context = cell->context;
  const int count = cell->num_colors < 4 ? cell->num_colors : 4;
  uint32_t best = QUORVEL_NO_DIST;
  uint8_t choice = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t e = cell->colors[i];
    if (int32_t{e} == int32_t{context->transparent}) continue;
    const uint32_t d = context->dist[p][e];
    if (d < best) {
      best = d;
      choice = e;
    }
  }
  return choice;
}

}  // namespace

void quorvel_sort_bytes(uint8_t *bytes, uint16_t count) {
  if (bytes == nullptr || count <= 1) return;
  bool swapped = true;
  while (swapped) {
    swapped = false;
    for (uint16_t i = 1; i < count; ++i) {
      if (bytes[i] < bytes[i - 1]) {
        const uint8_t t = bytes[i];
        bytes[i] = bytes[i - 1];
        bytes[i - 1] = t;
        swapped = true;
      }
    }
  }
}

int16_t quorvel_cell_candidates(quorvel_cell *cell, int32_t size) {
  if (cell == nullptr || size < 1 || size > MAX_CELL_PIXELS || cell->context == nullptr ||
      cell->direction == nullptr || cell->frame == nullptr || !cell_fits(cell))
    return -1;
  const quorvel_context *context = cell->context;
  for (uint8_t &c : cell->colors) c = 0;
  cell->num_colors = 0;

  uint8_t red[MAX_CELL_PIXELS], green[MAX_CELL_PIXELS], blue[MAX_CELL_PIXELS];
  int16_t k = 0;
  bool has_transparent = false;
  for (int32_t y = 0; y < cell->height; ++y) {
    for (int32_t x = 0; x < cell->width; ++x) {
      const uint8_t p = cell->rows[y][x];
      if (is_transparent(context, p)) {
        has_transparent = true;
        continue;
      }
      red[k] = context->src_palette[p][0];
      green[k] = context->src_palette[p][1];
      blue[k] = context->src_palette[p][2];
      ++k;
    }
  }
  if (k > 1) {
    quorvel_sort_bytes(red, static_cast<uint16_t>(k));
    quorvel_sort_bytes(green, static_cast<uint16_t>(k));
    quorvel_sort_bytes(blue, static_cast<uint16_t>(k));
  }
  const int32_t groups = size > k ? k : size;

  int16_t count = has_transparent ? 1 : 0;
  for (int32_t g = 0; g < groups; ++g) {
    const int32_t begin = g * k / groups;
    const int32_t end = (g + 1) * k / groups;
    int32_t sum_r = 0, sum_g = 0, sum_b = 0;
    for (int32_t i = begin; i < end; ++i) {
      sum_r += red[i];
      sum_g += green[i];
      sum_b += blue[i];
    }
    const int32_t n = end - begin;
    const uint8_t candidate = nearest_target(context, static_cast<uint8_t>(sum_r / n),
                                             static_cast<uint8_t>(sum_g / n),
                                             static_cast<uint8_t>(sum_b / n));
    bool duplicate = false;
    for (int16_t i = 0; i < count; ++i)
      if (cell->colors[i] == candidate && cell->colors[i] != 0) duplicate = true;
    if (duplicate) continue;
    if (count == 4) {
      cell->num_colors = 4;
      return -1;
    }
    cell->colors[count++] = candidate;
  }
  cell->num_colors = count;
  return count;
}

uint32_t quorvel_cell_error(const quorvel_cell *cell) {
  if (cell == nullptr || cell->context == nullptr || !cell_fits(cell)) return 0xFFFFFFFFu;
  const quorvel_context *context = cell->context;
  uint32_t error = 0;
  for (int32_t y = 0; y < cell->height; ++y) {
    for (int32_t x = 0; x < cell->width; ++x) {
      const uint8_t p = cell->rows[y][x];
      if (is_transparent(context, p)) continue;
      error += context->absdist[p][choose_member(cell, p)];
    }
  }
  return error;
}

int16_t quorvel_cell_remap(quorvel_cell *cell) {
  if (cell == nullptr) return -1;
  if (cell->height <= 0) return 0;
  if (cell->context == nullptr || cell->direction == nullptr || !cell_fits(cell)) return -1;
  const quorvel_context *context = cell->context;
  uint8_t *colors_used = cell->direction->colors_used;
  for (int32_t y = 0; y < cell->height; ++y) {
    for (int32_t x = 0; x < cell->width; ++x) {
      uint8_t &p = cell->rows[y][x];
      const uint8_t m = is_transparent(context, p) ? 0 : choose_member(cell, p);
      p = m;
      colors_used[m] = 255;
    }
  }
  return 0;
}

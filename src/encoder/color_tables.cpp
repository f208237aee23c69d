// Colour distance tables: weighted squared channel differences, the distance
// of every source colour to every target colour, and each source colour's
// nearest usable target colour.
#include "quorvel.h"

namespace {

uint32_t abs_diff(uint8_t a, uint8_t b) { return a > b ? a - b : b - a; }

// The transparent source colour maps to target colour 0 at distance 0; every
// other source colour is kept away from target colour 0 by the sentinels.
void map_transparent_color(quorvel_context *context, int s) {
  context->nearest[s] = 0;
  for (int k = 0; k < 256; ++k) {
    context->dist[s][k] = QUORVEL_NO_DIST;
    context->absdist[s][k] = QUORVEL_NO_ABSDIST;
    context->dist[k][0] = QUORVEL_NO_DIST;
    context->absdist[k][0] = QUORVEL_NO_ABSDIST;
  }
  context->dist[s][0] = 0;
  context->absdist[s][0] = 0;
}

// Fills row s for the usable target colours 1-255; ties go to the lowest index.
void map_opaque_color(quorvel_context *context, int s) {
  const uint8_t *src = context->src_palette[s];
  uint32_t best = QUORVEL_NO_DIST;
  uint8_t choice = 0;
  for (int t = 1; t < 256; ++t) {
    if (!context->usable[t]) continue;
    const uint8_t *dst = context->dst_palette[t];
    const uint32_t d = context->sq_red[src[0]][dst[0]] + context->sq_green[src[1]][dst[1]] +
                       context->sq_blue[src[2]][dst[2]];
    context->dist[s][t] = d;
    context->absdist[s][t] = QUORVEL_WEIGHT_RED * abs_diff(src[0], dst[0]) +
                             QUORVEL_WEIGHT_GREEN * abs_diff(src[1], dst[1]) +
                             QUORVEL_WEIGHT_BLUE * abs_diff(src[2], dst[2]);
    if (d < best) {
      best = d;
      choice = static_cast<uint8_t>(t);
    }
  }
  context->nearest[s] = choice;
}

}  // namespace

int16_t quorvel_init_sq_tables(quorvel_context *context) {
  if (context == nullptr) return -1;
  for (uint32_t a = 0; a < 256; ++a) {
    context->sq_red[a][a] = 0;
    context->sq_green[a][a] = 0;
    context->sq_blue[a][a] = 0;
    for (uint32_t b = a + 1; b < 256; ++b) {
      const uint32_t square = (b - a) * (b - a);
      context->sq_red[a][b] = context->sq_red[b][a] = QUORVEL_WEIGHT_RED * square;
      context->sq_green[a][b] = context->sq_green[b][a] = QUORVEL_WEIGHT_GREEN * square;
      context->sq_blue[a][b] = context->sq_blue[b][a] = QUORVEL_WEIGHT_BLUE * square;
    }
  }
  return 0;
}

int16_t quorvel_map_img2dcc(quorvel_context *context) {
  if (context == nullptr) return -1;
  if (quorvel_init_sq_tables(context) != 0) return -1;
  for (int s = 0; s < 256; ++s) {
    if (s == int32_t{context->transparent})
      map_transparent_color(context, s);
    else
      map_opaque_color(context, s);
  }
  return 0;
}

// The weighted square of a channel difference, and the weighted squares
// behind the context's squared tables as one line: row a of a table is a
// window of 256 entries onto it. Filling and checking the tables row by row
// from the line keeps every access in order.
#ifndef QUORVEL_WEIGHTED_SQUARES_H
#define QUORVEL_WEIGHTED_SQUARES_H

#include <cstdint>

// weight * delta^2 for a difference of two 8-bit channel values: the one
// weighted square behind every table and every distance computed directly.
inline uint32_t quorvel_weighted_square(int32_t delta, uint32_t weight) {
  return weight * static_cast<uint32_t>(delta * delta);
}

// weight * d^2 for d = -255..255, at index d + 255.
struct quorvel_weighted_square_line {
  uint32_t value[511];

  explicit quorvel_weighted_square_line(uint32_t weight) {
    for (int d = -255; d <= 255; ++d) value[d + 255] = quorvel_weighted_square(d, weight);
  }
  // Row a of the table: entry b is weight * (b - a)^2.
  const uint32_t *row(int a) const { return &value[255 - a]; }
};

#endif

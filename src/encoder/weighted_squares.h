// The weighted squared differences behind the context's squared tables, as
// one line: row a of a table is a window of 256 entries onto it. Filling and
// checking the tables row by row from the line keeps every access in order.
#ifndef QUORVEL_WEIGHTED_SQUARES_H
#define QUORVEL_WEIGHTED_SQUARES_H

#include <cstdint>

// weight * d^2 for d = -255..255, at index d + 255.
struct quorvel_weighted_square_line {
  uint32_t value[511];

  explicit quorvel_weighted_square_line(uint32_t weight) {
    for (int d = -255; d <= 255; ++d) value[d + 255] = weight * static_cast<uint32_t>(d * d);
  }
  // Row a of the table: entry b is weight * (b - a)^2.
  const uint32_t *row(int a) const { return &value[255 - a]; }
};

#endif

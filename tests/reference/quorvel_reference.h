// The straightforward cell-palette dithering: every nearest-colour search a
// plain scan of the 255 target colours, every cell collected and sorted anew
// for each group count. Built into the tests and benchmarks only, as the
// yardstick that the program's dithering must match byte for byte.
#ifndef QUORVEL_REFERENCE_H
#define QUORVEL_REFERENCE_H

#include "quorvel.h"

namespace quorvel_reference {

int16_t cell_candidates(quorvel_cell *cell, int32_t size);
uint32_t cell_error(const quorvel_cell *cell);
int16_t cell_remap(quorvel_cell *cell);
int16_t dither_direction(quorvel_context *context, uint32_t direction);

}  // namespace quorvel_reference

#endif

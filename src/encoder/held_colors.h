// The source colours a direction's pixels hold. The table stage builds, and
// the dithering stage's check reads, a row of the distance tables per
// source colour, and the cells read only the rows of colours their pixels
// hold, as long as no pixel is read again after a cell has written a target
// colour there (frames that share no memory, each with rows apart): on such
// small frames the others need not be touched at all.
#ifndef QUORVEL_HELD_COLORS_H
#define QUORVEL_HELD_COLORS_H

#include <cstdint>

#include "quorvel.h"

// Sets held[c] for every colour c that a pixel of the direction's frames
// holds (the others are left as they are) and returns true; false, with
// held[] in part set, when the frames hold more than
// QUORVEL_HELD_COLORS_MOST_PIXELS pixels together, are more than 256, may
// share pixels (two frames' rows in the same memory, or two rows of one
// frame less than its width apart) or are frames the boxes stage refuses
// (a negative size, no rows), or the direction is not the context's.
bool quorvel_find_held_colors(const quorvel_context *context, uint32_t direction, bool *held);

#endif

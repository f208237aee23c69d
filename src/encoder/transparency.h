// The transparency test of a source colour index, the same in every stage.
#ifndef QUORVEL_TRANSPARENCY_H
#define QUORVEL_TRANSPARENCY_H

#include <cstdint>

#include "quorvel.h"

// Whether `color` is the transparent source colour. Both are compared as
// numbers, so that a transparent index outside 0-255, the context's way of
// saying that there is none, matches no colour.
inline bool quorvel_is_transparent(int16_t transparent, uint8_t color) {
  return int32_t{color} == int32_t{transparent};
}

inline bool quorvel_is_transparent(const quorvel_context *context, uint8_t color) {
  return quorvel_is_transparent(context->transparent, color);
}

#endif

// Pixels kept row after row in one vector: where pixel (x, y) lies and how
// many there are, for the coordinates and sizes a test walks, which are
// never negative.
#ifndef PIXEL_INDEX_H
#define PIXEL_INDEX_H

#include <cstddef>

inline size_t pixel_index(int x, int y, int width) {
  return static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
}

inline size_t pixel_count(int width, int height) {
  return static_cast<size_t>(width) * static_cast<size_t>(height);
}

#endif

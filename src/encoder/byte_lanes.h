// Sixteen bytes as the lanes of one vector, and which of them repeat an
// earlier lane: how the walk counts a cell's mapped colours and how a
// candidate set finds its distinct entries. Also the least of four signed
// 32-bit keys, as the nearest-colour loops keep them.
#ifndef QUORVEL_BYTE_LANES_H
#define QUORVEL_BYTE_LANES_H

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstdint>
#include <utility>

namespace quorvel_lanes {

// Byte lanes of `v` equal to some lane r places before them.
template <int R>
inline __m128i equal_to_lane_before(__m128i v) {
  const __m128i later = _mm_slli_si128(_mm_set1_epi8(-1), R);  // lanes R to 15
  return _mm_and_si128(_mm_cmpeq_epi8(v, _mm_slli_si128(v, R)), later);
}

template <int... R>
inline __m128i repeats_of(__m128i v, std::integer_sequence<int, R...>) {
  __m128i repeats = _mm_setzero_si128();
  ((repeats = _mm_or_si128(repeats, equal_to_lane_before<R + 1>(v))), ...);
  return repeats;
}

// One bit per lane (lane i at bit i) that holds the same byte as some lane
// before it.
inline uint32_t repeated_lanes(__m128i v) {
  return static_cast<uint32_t>(
      _mm_movemask_epi8(repeats_of(v, std::make_integer_sequence<int, 15>{})));
}

// Each signed 32-bit lane the lesser of `a`'s and `b`'s.
inline __m128i lesser_lanes(__m128i a, __m128i b) {
  const __m128i less = _mm_cmplt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(less, a), _mm_andnot_si128(less, b));
}

// The least of the four signed 32-bit lanes: each lane against the lane two
// over, then against its neighbour.
inline int32_t least_lane(__m128i v) {
  v = lesser_lanes(_mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)), v);
  v = lesser_lanes(_mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)), v);
  return _mm_cvtsi128_si32(v);
}

}  // namespace quorvel_lanes

#endif
#endif

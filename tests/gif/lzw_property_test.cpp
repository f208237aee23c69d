// gif_decode_pixels against a decoder written here from the LZW rules of
// GIF in their plainest form (prefix and suffix tables, strings gathered on
// a stack), on random valid code streams: every kind of code (literals,
// table entries, the entry about to be defined, clear codes, a full table),
// and buffers shorter than the image, which must hold the first pixels and
// nothing past their end.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "gif_internal.h"
#include "gif_test_util.h"

namespace {

using gif_test::byte_vector;

struct code {
  int value;
  int width;
};

// The pixels of a valid code stream, by the rules: clear code 2^m, end code
// 2^m + 1, entries from 2^m + 2; the first code after a clear is one pixel
// and defines nothing; every later code defines prefix = previous code,
// suffix = first pixel of its own string, while the table has room.
std::vector<uint8_t> reference_decode(const std::vector<code> &codes, int m) {
  const int clear = 1 << m, end = clear + 1, first_free = clear + 2;
  std::vector<int> prefix(4096, 0);
  std::vector<uint8_t> suffix(4096, 0);
  for (int c = 0; c < clear; ++c) suffix[static_cast<size_t>(c)] = static_cast<uint8_t>(c);
  std::vector<uint8_t> out;
  int next = first_free, prev = -1;
  bool after_clear = true;
  const auto string_of = [&](int c) {
    std::vector<uint8_t> stack;
    while (c >= first_free) {
      stack.push_back(suffix[static_cast<size_t>(c)]);
      c = prefix[static_cast<size_t>(c)];
    }
    stack.push_back(static_cast<uint8_t>(c));
    return std::vector<uint8_t>(stack.rbegin(), stack.rend());
  };
  for (const code &k : codes) {
    if (k.value == end) break;
    if (k.value == clear) {
      next = first_free;
      after_clear = true;
      continue;
    }
    if (after_clear) {
      out.push_back(static_cast<uint8_t>(k.value));
      prev = k.value;
      after_clear = false;
      continue;
    }
    std::vector<uint8_t> s;
    if (k.value < next) {
      s = string_of(k.value);
    } else {
      s = string_of(prev);
      s.push_back(s.front());
    }
    if (next < 4096) {
      prefix[static_cast<size_t>(next)] = prev;
      suffix[static_cast<size_t>(next)] = s.front();
      ++next;
    }
    out.insert(out.end(), s.begin(), s.end());
    prev = k.value;
  }
  return out;
}

// A random valid stream of about `count` codes at the widths an encoder
// uses: one bit wider right after entry 2^width - 1 is defined, at most 12.
// Clear codes come at random, one in `clear_every` codes on average (none
// for 0).
std::vector<code> random_stream(std::mt19937 *rng, int m, int count, int clear_every,
                                bool end_code) {
  const int clear = 1 << m, first_free = clear + 2;
  std::vector<code> codes;
  int next = first_free, width = m + 1;
  bool after_clear = true;
  codes.push_back({clear, width});
  const auto uniform = [rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(*rng); };
  for (int i = 0; i < count; ++i) {
    if (after_clear) {
      codes.push_back({uniform(0, clear - 1), width});
      after_clear = false;
      continue;
    }
    if (clear_every > 0 && uniform(1, clear_every) == 1) {
      codes.push_back({clear, width});
      next = first_free;
      width = m + 1;
      after_clear = true;
      continue;
    }
    int value;
    const int kind = uniform(0, 9);
    if (kind < 3) {
      value = uniform(0, clear - 1);                        // a literal
    } else if (kind < 5 && next < 4096) {
      value = next;                                         // the entry about to be defined
    } else if (next > first_free) {
      value = uniform(first_free, std::min(next, 4096) - 1);  // an entry
    } else {
      value = uniform(0, clear - 1);
    }
    codes.push_back({value, width});
    if (next < (1 << width)) {
      ++next;
      if (next == (1 << width) && width < 12) ++width;
    }
  }
  if (end_code) codes.push_back({clear + 1, width});
  return codes;
}

byte_vector stream_bytes(const std::vector<code> &codes, size_t block) {
  gif_test::code_writer w;
  for (const code &c : codes) w.put(c.value, c.width);
  byte_vector bytes = gif_test::sub_blocks(w.bytes(), block);
  bytes.push_back(0x3B);
  return bytes;
}

constexpr uint8_t GUARD = 0xA5;

// Decodes into a buffer of `capacity` pixels followed by guard bytes.
std::vector<uint8_t> decode(byte_vector bytes, int m, size_t capacity, bool *guard_intact,
                            int *next_byte) {
  std::vector<uint8_t> buffer(capacity + 64, GUARD);
  FILE *f = fmemopen(bytes.data(), bytes.size(), "rb");
  const size_t count = gif_decode_pixels(f, m, buffer.data(), capacity);
  *next_byte = std::fgetc(f);
  std::fclose(f);
  *guard_intact = true;
  for (size_t i = capacity; i < buffer.size(); ++i)
    if (buffer[i] != GUARD) *guard_intact = false;
  buffer.resize(std::min(count, capacity));
  return buffer;
}

TEST(LzwProperty, RandomStreamsDecodeAsThePlainRulesSay) {
  std::mt19937 rng(20240914);
  int streams = 0, full_tables = 0;
  for (int m = 2; m <= 8; ++m) {
    for (int trial = 0; trial < 40; ++trial) {
      const int count = std::uniform_int_distribution<int>(1, trial % 4 == 0 ? 9000 : 600)(rng);
      const bool end_code = trial % 5 != 0;
      const std::vector<code> codes =
          random_stream(&rng, m, count, trial % 4 == 0 ? 0 : 300, end_code);
      const std::vector<uint8_t> expected = reference_decode(codes, m);
      int widest = 0;
      for (const code &c : codes) widest = std::max(widest, c.width);
      if (widest == 12) ++full_tables;
      const byte_vector bytes = stream_bytes(codes, trial % 3 == 0 ? 7 : 255);
      const size_t n = expected.size();
      const size_t capacities[] = {n, n + 100, n - 1, n / 2, 1, 17,
                                   std::uniform_int_distribution<size_t>(1, n)(rng)};
      for (size_t capacity : capacities) {
        SCOPED_TRACE(testing::Message() << "m " << m << " trial " << trial << " codes "
                                        << codes.size() << " pixels " << n << " capacity "
                                        << capacity);
        bool guard_intact = false;
        int next_byte = 0;
        const std::vector<uint8_t> got = decode(bytes, m, capacity, &guard_intact, &next_byte);
        const std::vector<uint8_t> want(expected.begin(),
                                        expected.begin() + static_cast<long>(std::min(capacity, n)));
        ASSERT_EQ(got, want);
        ASSERT_TRUE(guard_intact) << "written past the buffer";
        ASSERT_EQ(next_byte, 0x3B) << "the stream stands after the terminator";
      }
      ++streams;
    }
  }
  EXPECT_GT(full_tables, 20) << "the streams reach 12-bit codes";
  EXPECT_EQ(streams, 7 * 40);
}

}  // namespace

// The byte layout through which the encoder fuzz target (fuzz_encoder) reads a
// whole encoder job: the context's palettes, usable flags and transparent
// index, and every frame of one or two directions, each frame's rows held in
// allocations of their own so that AddressSanitizer sees a read or write one
// byte past any row. The seed writer (make_encoder_seeds) and the regression
// tests write and replay inputs through the same code.
//
// Layout (little-endian; bytes past the end of the input read as 0):
//   byte 0        bits 0-1: frames per direction - 1 (1 to 4);
//                 bit 2: two directions instead of one; other bits unused
//   bytes 1-2     transparent source index, int16 (outside 0-255: none)
//   768 bytes     source palette, 256 RGB triples
//   768 bytes     target palette, 256 RGB triples
//   256 bytes     usable flags, one per target colour (non-zero: usable)
//   then every frame, direction by direction:
//     1 byte      flags: bit 0 offsets as int32 (else int8 each);
//                 bit 1 width negated; bit 2 height negated; bit 3 null rows
//     1 byte      width, 1 byte height (0-255 each)
//     offsets     x then y, 1 or 4 bytes each
//     pixels      width * height bytes, row by row (none for a negated size)
// A frame is held to ENCODER_INPUT_MAX_PIXELS pixels by cutting its height;
// that cap, like the at most 8 frames, only keeps each run fast: every
// operation of the encoder is linear in the pixels or in 4x4 cells.
#ifndef BRUNDAL_FUZZ_ENCODER_INPUT_H
#define BRUNDAL_FUZZ_ENCODER_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "quorvel.h"

namespace encoder_input {

constexpr int MAX_PIXELS = 4096;
constexpr int MAX_FRAMES = 4;
constexpr int MAX_DIRECTIONS = 2;
constexpr size_t HEADER_SIZE = 3 + 768 + 768 + 256;

enum frame_flags : uint8_t {
  WIDE_OFFSETS = 1,
  NEGATIVE_WIDTH = 2,
  NEGATIVE_HEIGHT = 4,
  NULL_ROWS = 8,
};

// One frame as the input describes it.
struct frame_desc {
  uint8_t flags = 0;
  int width = 0;   // 0-255 as stored
  int height = 0;  // 0-255 as stored, after the pixel cap
  int32_t x_offset = 0, y_offset = 0;
  std::vector<uint8_t> pixels;  // width * height unless a size is negated
};

struct job_desc {
  int frames_per_direction = 1;
  int directions = 1;
  int16_t transparent = -1;
  uint8_t src_palette[256][3] = {};
  uint8_t dst_palette[256][3] = {};
  uint8_t usable[256] = {};
  std::vector<frame_desc> frames;  // direction-major
};

class byte_reader {
 public:
  byte_reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : (pos_++, uint8_t{0}); }
  uint16_t u16() {
    const uint16_t lo = u8();
    return static_cast<uint16_t>(lo | (u8() << 8));
  }
  uint32_t u32() {
    const uint32_t lo = u16();
    return lo | (uint32_t{u16()} << 16);
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

// The height a frame of this width keeps under the pixel cap.
inline int capped_height(int width, int height) {
  if (width > 0 && width * height > MAX_PIXELS) return MAX_PIXELS / width;
  return height;
}

inline job_desc parse(const uint8_t *data, size_t size) {
  byte_reader in(data, size);
  job_desc job;
  const uint8_t head = in.u8();
  job.frames_per_direction = 1 + (head & 3);
  job.directions = (head & 4) ? 2 : 1;
  job.transparent = static_cast<int16_t>(in.u16());
  for (auto &c : job.src_palette)
    for (uint8_t &v : c) v = in.u8();
  for (auto &c : job.dst_palette)
    for (uint8_t &v : c) v = in.u8();
  for (uint8_t &u : job.usable) u = in.u8();
  for (int i = 0; i < job.frames_per_direction * job.directions; ++i) {
    frame_desc f;
    f.flags = in.u8();
    f.width = in.u8();
    f.height = capped_height(f.width, in.u8());
    if (f.flags & WIDE_OFFSETS) {
      f.x_offset = static_cast<int32_t>(in.u32());
      f.y_offset = static_cast<int32_t>(in.u32());
    } else {
      f.x_offset = static_cast<int8_t>(in.u8());
      f.y_offset = static_cast<int8_t>(in.u8());
    }
    if (!(f.flags & (NEGATIVE_WIDTH | NEGATIVE_HEIGHT))) {
      f.pixels.resize(static_cast<size_t>(f.width) * static_cast<size_t>(f.height));
      for (uint8_t &p : f.pixels) p = in.u8();
    }
    job.frames.push_back(std::move(f));
  }
  return job;
}

// The inverse of parse, for the seed writer.
inline std::vector<uint8_t> serialize(const job_desc &job) {
  std::vector<uint8_t> out;
  auto u8 = [&](unsigned v) { out.push_back(static_cast<uint8_t>(v)); };
  auto u16 = [&](unsigned v) { u8(v & 0xFF); u8(v >> 8); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
  u8(static_cast<unsigned>((job.frames_per_direction - 1) & 3) | (job.directions == 2 ? 4u : 0u));
  u16(static_cast<uint16_t>(job.transparent));
  for (const auto &c : job.src_palette) out.insert(out.end(), c, c + 3);
  for (const auto &c : job.dst_palette) out.insert(out.end(), c, c + 3);
  out.insert(out.end(), job.usable, job.usable + 256);
  for (const frame_desc &f : job.frames) {
    u8(f.flags);
    u8(static_cast<unsigned>(f.width));
    u8(static_cast<unsigned>(f.height));
    if (f.flags & WIDE_OFFSETS) {
      u32(static_cast<uint32_t>(f.x_offset));
      u32(static_cast<uint32_t>(f.y_offset));
    } else {
      u8(static_cast<uint8_t>(f.x_offset));
      u8(static_cast<uint8_t>(f.y_offset));
    }
    out.insert(out.end(), f.pixels.begin(), f.pixels.end());
  }
  return out;
}

// The job laid out as the encoder's records. Every row is an allocation of
// exactly its width; a frame with a negated size gets a row table of its
// non-negative height (none: a zero-sized allocation) with rows of its
// non-negative width, so that any row or byte the library reads outside what
// the sizes allow is outside an allocation.
struct job_records {
  std::vector<quorvel_direction> directions;
  std::vector<std::vector<quorvel_frame>> frames;
  std::vector<std::unique_ptr<uint8_t *[]>> row_tables;
  std::vector<std::unique_ptr<uint8_t[]>> rows;
};

// Fills the context (which must start all zero, as the program's static one
// does) and the records from the job.
inline void lay_out(const job_desc &job, quorvel_context *context, job_records *records) {
  context->num_directions = static_cast<uint32_t>(job.directions);
  context->num_frames = static_cast<uint32_t>(job.frames_per_direction);
  std::memcpy(context->src_palette, job.src_palette, sizeof job.src_palette);
  std::memcpy(context->dst_palette, job.dst_palette, sizeof job.dst_palette);
  std::memcpy(context->usable, job.usable, sizeof job.usable);
  context->transparent = job.transparent;
  records->directions.assign(static_cast<size_t>(job.directions), quorvel_direction{});
  records->frames.assign(static_cast<size_t>(job.directions),
                         std::vector<quorvel_frame>(static_cast<size_t>(job.frames_per_direction)));
  for (int d = 0; d < job.directions; ++d) {
    for (int i = 0; i < job.frames_per_direction; ++i) {
      const frame_desc &desc = job.frames[static_cast<size_t>(d * job.frames_per_direction + i)];
      quorvel_frame &frame = records->frames[static_cast<size_t>(d)][static_cast<size_t>(i)];
      frame = quorvel_frame{};
      frame.width = (desc.flags & NEGATIVE_WIDTH) ? -desc.width : desc.width;
      frame.height = (desc.flags & NEGATIVE_HEIGHT) ? -desc.height : desc.height;
      frame.x_offset = desc.x_offset;
      frame.y_offset = desc.y_offset;
      const int table_rows = (desc.flags & NEGATIVE_HEIGHT) ? 0 : desc.height;
      const int row_bytes = (desc.flags & NEGATIVE_WIDTH) ? 0 : desc.width;
      records->row_tables.emplace_back(new uint8_t *[static_cast<size_t>(table_rows)]);
      uint8_t **table = records->row_tables.back().get();
      for (int y = 0; y < table_rows; ++y) {
        records->rows.emplace_back(new uint8_t[static_cast<size_t>(row_bytes)]);
        table[y] = records->rows.back().get();
        if (!desc.pixels.empty())
          std::memcpy(table[y], desc.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(desc.width),
                      static_cast<size_t>(row_bytes));
      }
      frame.rows = (desc.flags & NULL_ROWS) ? nullptr : table;
    }
    records->directions[static_cast<size_t>(d)].frames = records->frames[static_cast<size_t>(d)].data();
  }
  context->directions = records->directions.data();
}

}  // namespace encoder_input

#endif

// The GIF reader's byte stream.
#include "gif_stream.h"

#include <algorithm>
#include <cstring>
#include <exception>

int gif_read_u8(FILE *f) { return std::getc(f) & 0xFF; }

int gif_read_u16(FILE *f) {
  const int lo = gif_read_u8(f);
  return lo | (gif_read_u8(f) << 8);
}

// Short skips are read through the stream's buffer: a seek would cost a
// system call for every sub-block.
void gif_skip_bytes(FILE *f, long count) {
  unsigned char scratch[768];
  while (count > 0) {
    const size_t chunk = count < static_cast<long>(sizeof scratch) ? static_cast<size_t>(count)
                                                                    : sizeof scratch;
    if (std::fread(scratch, 1, chunk, f) != chunk) return;
    count -= static_cast<long>(chunk);
  }
}

void gif_skip_sub_block(FILE *f) {
  const int length = std::getc(f);
  if (length != EOF) gif_skip_bytes(f, length);
}

uint64_t gif_skip_sub_blocks(FILE *f) {
  uint64_t bytes = 1;
  for (int length = std::getc(f); length != 0 && length != EOF; length = std::getc(f)) {
    gif_skip_bytes(f, length);
    bytes += 1 + static_cast<uint64_t>(length);
  }
  return bytes;
}

namespace {
// Large enough that the stream reads it straight from the file, without
// its own buffer in between.
constexpr size_t READ_AHEAD_BYTES = size_t{1} << 16;
}  // namespace

gif_read_ahead::gif_read_ahead(FILE *f) : f_(f), chunk_(new uint8_t[READ_AHEAD_BYTES]) {}

bool gif_read_ahead::refill() {
  at_ = 0;
  end_ = std::fread(chunk_.get(), 1, READ_AHEAD_BYTES, f_);
  return end_ > 0;
}

int gif_read_ahead::get_u16() {
  const int lo = get() & 0xFF;
  return lo | ((get() & 0xFF) << 8);
}

void gif_read_ahead::skip(uint64_t count) {
  while (count > 0 && (at_ < end_ || refill())) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(count, end_ - at_));
    at_ += step;
    count -= step;
  }
}

void gif_read_ahead::skip_sub_block() {
  const int length = get();
  if (length != EOF) skip(static_cast<uint64_t>(length));
}

uint64_t gif_read_ahead::skip_sub_blocks() {
  uint64_t bytes = 1;
  for (int length = get(); length != 0 && length != EOF; length = get()) {
    skip(static_cast<uint64_t>(length));
    bytes += 1 + static_cast<uint64_t>(length);
  }
  return bytes;
}

bool gif_read_sub_blocks_at_once(FILE *f, uint64_t span, std::vector<uint8_t> *data) {
  const long start = std::ftell(f);
  if (start < 0 || span == 0 || span > data->max_size() - data->size()) return false;
  const size_t old_size = data->size();
  try {
    data->resize(old_size + static_cast<size_t>(span));
  } catch (const std::exception &) {
    return false;
  }
  uint8_t *const bytes = data->data() + old_size;
  const size_t got = std::fread(bytes, 1, static_cast<size_t>(span), f);
  // The length bytes taken out, the data moved down over them.
  size_t in = 0, out = 0;
  while (in < got && bytes[in] != 0 && in + 1 + bytes[in] <= got) {
    const size_t length = bytes[in];
    std::memmove(bytes + out, bytes + in + 1, length);
    out += length;
    in += 1 + length;
  }
  if (in + 1 == span && got == span && bytes[in] == 0) {
    data->resize(old_size + out);
    return true;
  }
  // Back to where the data starts, for the reader to take it sub-block by
  // sub-block; the seek clears the end of file, not a read error.
  data->resize(old_size);
  (void)std::fseek(f, start, SEEK_SET);
  return false;
}

void gif_read_sub_blocks(FILE *f, std::vector<uint8_t> *data) {
  for (int length = std::getc(f); length != 0 && length != EOF; length = std::getc(f)) {
    const size_t old_size = data->size();
    data->resize(old_size + static_cast<size_t>(length));
    const size_t got = std::fread(data->data() + old_size, 1, static_cast<size_t>(length), f);
    if (got < static_cast<size_t>(length)) {
      data->resize(old_size + got);
      break;
    }
  }
}

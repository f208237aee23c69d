// The GIF reader's byte stream.
#include "gif_stream.h"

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
  uint64_t bytes = 0;
  for (int length = std::getc(f); length != 0 && length != EOF; length = std::getc(f)) {
    gif_skip_bytes(f, length);
    bytes += static_cast<uint64_t>(length);
  }
  return bytes;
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

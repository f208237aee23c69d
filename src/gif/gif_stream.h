// The GIF reader's byte stream: the block introducers, and reading the
// file's fields, skipping and walking data sub-blocks. Everything else in the
// reader stands on this; it knows nothing of images or frames.
//
// Fields are bytes or 16-bit values low byte first. Variable data comes in
// sub-blocks, each a length byte n (1 to 255) followed by n bytes; a length
// byte of 0 (the block terminator) ends them.
#ifndef GIF_STREAM_H
#define GIF_STREAM_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

constexpr int GIF_EXTENSION_INTRODUCER = 0x21;
constexpr int GIF_IMAGE_SEPARATOR = 0x2C;
constexpr int GIF_TRAILER = 0x3B;
constexpr int GIF_GRAPHIC_CONTROL_LABEL = 0xF9;

// The colours of the table that a packed byte of the screen or an image
// descriptor announces: its size field s (bits 0-2) gives 2^(s+1), 2 to 256.
constexpr int gif_table_colors(int packed) { return 2 << (packed & 7); }

// One byte; at the end of the file 0xFF (callers that care test feof).
int gif_read_u8(FILE *f);
// A 16-bit field, low byte first.
int gif_read_u16(FILE *f);
// Skips `count` bytes forward, or to the end of the file.
void gif_skip_bytes(FILE *f, long count);
// Skips one sub-block: a length byte n, then n bytes (none when n is 0).
void gif_skip_sub_block(FILE *f);
// Skips data sub-blocks up to and including the terminator (or end of
// file); returns the bytes passed over, length bytes and terminator
// included.
uint64_t gif_skip_sub_blocks(FILE *f);
// Appends the bytes of every data sub-block, through the terminator (or the
// end of the file), to `data`.
void gif_read_sub_blocks(FILE *f, std::vector<uint8_t> *data);
// The same in one read when the next `span` bytes of the stream are data
// sub-blocks through their terminator, as a walk of the same file found:
// their bytes appended to `data`. Otherwise, or when the stream cannot say
// where it stands, false with the stream and `data` as they were.
bool gif_read_sub_blocks_at_once(FILE *f, uint64_t span, std::vector<uint8_t> *data);

// The stream read ahead in large chunks, for a walk that only looks at the
// blocks and then puts the stream back (the pre-scan): the bytes getc would
// give, without a call into the stream for each, and EOF at the end.
class gif_read_ahead {
 public:
  explicit gif_read_ahead(FILE *f);
  int get() { return at_ < end_ || refill() ? chunk_[at_++] : EOF; }
  // A 16-bit field, low byte first; ends of file read as 0xFF bytes.
  int get_u16();
  // As gif_skip_bytes, gif_skip_sub_block and gif_skip_sub_blocks.
  void skip(uint64_t count);
  void skip_sub_block();
  uint64_t skip_sub_blocks();

 private:
  bool refill();
  FILE *f_;
  // Left unwritten until read into: of a small file's chunk only the pages
  // it fills are ever touched.
  std::unique_ptr<uint8_t[]> chunk_;
  size_t at_ = 0, end_ = 0;
};

#endif

/*
 * Feeds the graphics library's packfile reads from a descriptor that is already open. The library
 * calls the source_ functions through the table, with the brundal_file_bytes as their userdata, so
 * its reads and direct next() calls advance one shared position.
 */
#include "file_bytes.h"

#include <allegro.h>

#include <cerrno>

#include "platform.h"

brundal_file_bytes::brundal_file_bytes(int fd) : fd_(fd), buffer_(new unsigned char[BUFFER_SIZE]) {}

bool brundal_file_bytes::refill() {
  const int64_t n = brundal_read(fd_, buffer_.get(), BUFFER_SIZE);
  // Either failure leaves pos_ equal to length_, so a later next() tries the read again.
  if (n <= 0) {
    if (n < 0) error_ = errno;
    at_end_ = n == 0;
    return false;
  }
  pos_ = 0;
  length_ = static_cast<size_t>(n);
  return true;
}

namespace {

// The packfile operations over a brundal_file_bytes. Only reading is ever
// asked of it; writes fail.
brundal_file_bytes &bytes_of(void *userdata) { return *static_cast<brundal_file_bytes *>(userdata); }
int source_close(void *) { return 0; }
int source_getc(void *userdata) {
  const int b = bytes_of(userdata).next();
  return b < 0 ? EOF : b;
}
// Only the position steps back: the buffer keeps the byte it held, whatever c is.
int source_ungetc(int c, void *userdata) { return bytes_of(userdata).unread() ? c : EOF; }
long source_read(void *p, long n, void *userdata) {
  auto *out = static_cast<unsigned char *>(p);
  long got = 0;
  // The count is tested before next(), so a full read takes no byte beyond n.
  for (int b; got < n && (b = bytes_of(userdata).next()) >= 0; ++got)
    out[got] = static_cast<unsigned char>(b);
  return got;
}
int source_putc(int, void *) { return EOF; }
long source_write(const void *, long, void *) { return 0; }
// Skips by reading: an offset of 0 or less moves nothing and still returns 0.
int source_seek(void *userdata, int offset) {
  for (int i = 0; i < offset; ++i)
    if (bytes_of(userdata).next() < 0) return -1;
  return 0;
}
int source_eof(void *userdata) { return bytes_of(userdata).at_end() ? 1 : 0; }
int source_error(void *userdata) { return bytes_of(userdata).error() != 0 ? 1 : 0; }

const PACKFILE_VTABLE SOURCE_VTABLE = {source_close, source_getc,  source_ungetc,
                                       source_read,  source_putc,  source_write,
                                       source_seek,  source_eof,   source_error};

}  // namespace

PACKFILE *brundal_packfile_of(brundal_file_bytes *bytes) {
  return pack_fopen_vtable(&SOURCE_VTABLE, bytes);
}

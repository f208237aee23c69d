// The bytes of an open file, read forward through a buffer, and the graphics
// library's packfile over them: a file checked through these reads can then
// be handed to the library from the same open file, never reopened by name.
#ifndef BRUNDAL_FILE_BYTES_H
#define BRUNDAL_FILE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <memory>

struct PACKFILE;

class brundal_file_bytes {
 public:
  explicit brundal_file_bytes(int fd);

  // The next byte, or -1 at the end of the file or on a read error.
  int next() {
    if (pos_ == length_ && !refill()) return -1;
    ++offset_;
    return buffer_[pos_++];
  }
  // Gives back the byte just read; false when it is no longer in the buffer.
  bool unread() {
    if (pos_ == 0) return false;
    --pos_;
    --offset_;
    return true;
  }
  uint64_t offset() const { return offset_; }  // bytes taken so far
  bool at_end() const { return at_end_; }
  int error() const { return error_; }  // errno of a failed read, else 0

 private:
  static constexpr size_t BUFFER_SIZE = size_t{64} * 1024;
  bool refill();
  int fd_;
  std::unique_ptr<unsigned char[]> buffer_;
  size_t pos_ = 0, length_ = 0;
  uint64_t offset_ = 0;
  bool at_end_ = false;
  int error_ = 0;
};

// A read-only packfile over `bytes`, which must outlive it; null when the
// library cannot make one. Close it with pack_fclose: the file stays open.
PACKFILE *brundal_packfile_of(brundal_file_bytes *bytes);

#endif

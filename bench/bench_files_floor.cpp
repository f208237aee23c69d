// The least work on the file system that a run on a GIF must do, and
// nothing else: read the palette file and the GIF, then make one file per
// frame, of the sizes given, each whole before its name appears (written
// unnamed, then linked to its name; where the folder takes no unnamed
// file, written under a temporary name and renamed). Built like the
// program's empty counterpart (bench_bare), so that a whole run can be set
// against the process start, these file steps and nothing more. It calls
// nothing of the C++ runtime, which would be one more shared object to
// load where the program has its runtime linked in.
//
//   bench_files_floor pal.pcx in.gif size...
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

bool read_whole(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static char buffer[1 << 16];
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
  }
  return close(fd) == 0 && got == 0;
}

struct file_bytes {
  const char *data;
  size_t size;
};

bool write_all(int fd, file_bytes bytes) {
  size_t done = 0;
  while (done < bytes.size) {
    const ssize_t put = write(fd, bytes.data + done, bytes.size - done);
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

bool make_unnamed(const char *name, file_bytes bytes) {
  const int fd = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  char link_path[64];
  std::snprintf(link_path, sizeof link_path, "/proc/self/fd/%d", fd);
  const bool made = write_all(fd, bytes) &&
                    linkat(AT_FDCWD, link_path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
  return close(fd) == 0 && made;
}

bool make_named(const char *name, file_bytes bytes) {
  char temporary[64];
  std::snprintf(temporary, sizeof temporary, ".%s.tmp", name);
  const int fd = open(temporary, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = write_all(fd, bytes);
  return close(fd) == 0 && written && rename(temporary, name) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_files_floor pal.pcx in.gif size...\n");
    return 2;
  }
  if (!read_whole(argv[1]) || !read_whole(argv[2])) return 1;
  for (int f = 3; f < argc; ++f) {
    const size_t size = std::strtoul(argv[f], nullptr, 10);
    char *data = static_cast<char *>(std::calloc(size + 1, 1));
    if (data == nullptr) return 1;
    const file_bytes bytes{data, size};
    char name[32];
    std::snprintf(name, sizeof name, "gif_frame%03i.pcx", f - 3);
    const bool made = make_unnamed(name, bytes) || make_named(name, bytes);
    std::free(data);
    if (!made) return 1;
  }
  return 0;
}

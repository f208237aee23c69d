#include "frame_output.h"

#include <allegro.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "gif_anim.h"
#include "platform.h"

namespace {

// The library writes a frame through these into a stdio stream of ours, so
// that it lands in the temporary file made for it and every write error is
// seen here. The stream is closed by its owner, not by the library.
FILE *stream_of(void *userdata) { return static_cast<FILE *>(userdata); }
int stream_close(void *) { return 0; }
int stream_getc(void *userdata) { return std::fgetc(stream_of(userdata)); }
int stream_ungetc(int c, void *userdata) { return std::ungetc(c, stream_of(userdata)); }
long stream_read(void *p, long n, void *userdata) {
  return static_cast<long>(std::fread(p, 1, static_cast<size_t>(n), stream_of(userdata)));
}
int stream_putc(int c, void *userdata) { return std::fputc(c, stream_of(userdata)); }
long stream_write(const void *p, long n, void *userdata) {
  return static_cast<long>(std::fwrite(p, 1, static_cast<size_t>(n), stream_of(userdata)));
}
int stream_seek(void *userdata, int offset) {
  return std::fseek(stream_of(userdata), offset, SEEK_CUR);
}
int stream_eof(void *userdata) { return std::feof(stream_of(userdata)); }
int stream_error(void *userdata) { return std::ferror(stream_of(userdata)); }

PACKFILE_VTABLE stdio_vtable = {stream_close, stream_getc,  stream_ungetc,
                                stream_read,  stream_putc,  stream_write,
                                stream_seek,  stream_eof,   stream_error};

// Writes the PCX into the open file and closes it; false on any error.
bool write_pcx(int fd, BITMAP *bmp, const RGB *target) {
  bool ok = brundal_set_default_mode(fd);
  FILE *stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    close(fd);
    return false;
  }
  PACKFILE *packfile = pack_fopen_vtable(&stdio_vtable, stream);
  if (packfile == nullptr) {
    ok = false;
  } else {
    ok = save_pcx_pf(packfile, bmp, target) == 0 && ok;
    pack_fclose(packfile);
  }
  ok = std::fflush(stream) == 0 && !std::ferror(stream) && ok;
  ok = std::fclose(stream) == 0 && ok;
  return ok;
}

// The frame goes to a new temporary file beside its final name and is renamed
// over that name only once it is whole, so a failed or interrupted run never
// leaves a partial frame where a good one was.
bool save_frame(const std::string &name, BITMAP *bmp, const RGB *target) {
  std::string temp_name;
  const int fd = brundal_create_temp_file(name, &temp_name);
  if (fd < 0) return false;
  if (write_pcx(fd, bmp, target) && brundal_replace_file(temp_name, name)) return true;
  brundal_remove_temp_file(temp_name);
  return false;
}

}  // namespace

bool brundal_save_frames(const gif_anim &anim, const RGB *target) {
  bool all_saved = true;
  for (int32_t l = 0; l < anim.num_frames; ++l) {
    char name[32];
    std::snprintf(name, sizeof name, "gif_frame%03i.pcx", static_cast<int>(l));
    if (!save_frame(name, anim.frames[l].bmp, target)) {
      std::fprintf(stderr, "can't save \"%s\"\n", name);
      all_saved = false;
    }
  }
  return all_saved;
}

#include "frame_output.h"

#include <allegro.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "gif_anim.h"
#include "platform.h"
#include "quorvel.h"

namespace {

// A worker's buffer takes at least this much of a file before it writes it
// out: few enough writes, and little memory for many workers.
constexpr size_t BUFFER_SIZE = size_t{64} * 1024;

// Frames whole before the ones before them that wait for their names, at
// most, beyond one per worker: past it a frame takes its name at once.
constexpr uint32_t MOST_WAITING_PER_WORKER = 4;

// Frames holding encoded bands at once, at most: the one being dithered
// and the one being written meanwhile. A frame that finds both taken (the
// writes fall behind) is encoded whole when it is written. On the 1080p
// animation a third frame's bands would add 1 MB to the peak for a frame
// in ten that finds the two taken.
constexpr uint32_t MOST_BANDED_FRAMES = 2;

// The chunks of a band store, each filled by one worker: a few of them
// hold a worker's share of a large frame's bands, which on this machine
// were 3 to 15 KB each.
constexpr size_t BAND_CHUNK_BYTES = size_t{64} * 1024;

// Each worker's region of a band store, and how far apart the regions lie:
// the memory one page-table page maps where pages are 4 KiB (x86-64, and
// ARM64 as Linux sets it up by default). The first write of a fresh page
// takes the lock of the page table that maps it, and harvesters' 15
// workers filling chunks side by side, all mapped by one page table, spent
// about a tenth of their time waiting for that lock.
// The regions take address space, not memory: only the pages the bands
// fill are ever touched.
constexpr size_t BAND_REGION_BYTES = size_t{2} << 20;

// Bands a gathering write takes at once, at most: few writes, and room for
// them on the stack.
constexpr size_t BANDS_PER_WRITE = 256;

// The least bytes of a frame's bands done from the top that are written
// before its last band is done: a write of fewer costs more in its call
// than it saves at the end. Once a thread writes, the bands done during
// its write make the next one larger.
constexpr size_t LEAST_EARLY_WRITE = size_t{16} * 1024;

// The most bytes one band's thread writes before it goes back to its own
// work: the dithering's job ends only once every band of it is handed
// over, and a frame's bands, done out of order, may all come ready at
// once with its last one; the rest then waits for another band, or for
// the frame's end, which is written while the next frame is dithered.
// After the last frame there is nothing to hold up: its bands' threads
// write all they find.
constexpr size_t MOST_EARLY_WRITE = size_t{256} * 1024;

// The palette as the file holds it: each 6-bit channel v as the 8-bit value
// v << 2 | v >> 4, which is how the graphics library's own writer scales
// it, so that a frame file's palette is the one "pal.pcx" gave.
void fill_file_palette(const RGB *target, uint8_t *palette) {
  for (int i = 0; i < 256; ++i) {
    for (const unsigned char v : {target[i].r, target[i].g, target[i].b}) {
      const unsigned channel = v & 63u;
      *palette++ = static_cast<uint8_t>(channel << 2 | channel >> 4);
    }
  }
}

std::string frame_file_name(uint32_t frame) {
  char name[32];
  // At most "gif_frame2147483647.pcx": the name always fits.
  (void)std::snprintf(name, sizeof name, "gif_frame%03i.pcx", static_cast<int>(frame));
  return name;
}

// A buffer that holds at least BUFFER_SIZE bytes and two of the frame's
// rows beyond the header or the trailer; false without the memory.
bool ready_buffer(brundal_frame_files::worker_buffer *buffer, int32_t width) {
  const uint64_t least = QUORVEL_PCX_TRAILER_BYTES + 2 * quorvel_pcx_row_bound(width);
  const uint64_t wanted = least > BUFFER_SIZE ? least : BUFFER_SIZE;
  if (buffer->capacity >= wanted) return true;
  if (wanted > SIZE_MAX) return false;
  buffer->bytes.reset(new (std::nothrow) uint8_t[static_cast<size_t>(wanted)]);
  buffer->capacity = buffer->bytes ? static_cast<size_t>(wanted) : 0;
  return buffer->bytes != nullptr;
}

// The frame's file in `fd`: the encoder's pieces into the buffer, written
// out whenever the next row might not fit. 0, or the error number of the
// write that failed.
int write_pcx(int fd, const BITMAP *bmp, const uint8_t *palette,
              brundal_frame_files::worker_buffer *buffer, bool stop_inside) {
  uint8_t *const start = buffer->bytes.get();
  uint8_t *p = start + quorvel_pcx_header(bmp->w, bmp->h, palette, start);
  const uint64_t row_bound = quorvel_pcx_row_bound(bmp->w);
  const auto flush = [&] {
    const bool written = brundal_write_all(fd, start, static_cast<size_t>(p - start));
    p = start;
    return written;
  };
  for (int y = 0; y < bmp->h; ++y) {
    if (static_cast<uint64_t>(start + buffer->capacity - p) < row_bound && !flush()) return errno;
    if (stop_inside && y == bmp->h / 2) {
      if (!flush()) return errno;
      brundal_stop_for_test();
    }
    p += quorvel_pcx_row(bmp->w > 0 ? bmp->line[y] : nullptr, bmp->w, p);
  }
  if (static_cast<size_t>(start + buffer->capacity - p) < QUORVEL_PCX_TRAILER_BYTES && !flush())
    return errno;
  p += quorvel_pcx_trailer(palette, p);
  return flush() ? 0 : errno;
}

// The frame's bands; null when it is to be encoded whole.
brundal_frame_files::frame_bands *bands_of(brundal_frame_files &files, uint32_t frame) {
  if (!files.banded || files.banded[frame].count == 0) return nullptr;
  return &files.banded[frame];
}

// Rows first_row to end_row - 1 of the bitmap, run-length coded into
// `out`; the bytes written.
size_t encode_rows(const BITMAP *bmp, int32_t first_row, int32_t end_row, uint8_t *out) {
  size_t size = 0;
  for (int32_t y = first_row; y < end_row; ++y)
    size += quorvel_pcx_row(bmp->w > 0 ? bmp->line[y] : nullptr, bmp->w, out + size);
  return size;
}

// Bands `from` to `to` - 1 of the frame into `fd`, after the header when
// `header`, then the trailer when `trailer`, in gathering writes of up to
// BANDS_PER_WRITE bands. While the test's stop inside the frame is due
// (`stop_due`), it is made before the first band of the frame's second
// half, once the bands before it are written. 0, or the error number of
// the write that failed.
int write_band_pieces(int fd, const BITMAP *bmp, const uint8_t *palette,
                      const brundal_frame_files::frame_bands &bands, uint32_t from, uint32_t to,
                      bool header, bool trailer, bool *stop_due) {
  uint8_t header_bytes[QUORVEL_PCX_HEADER_BYTES];
  uint8_t trailer_bytes[QUORVEL_PCX_TRAILER_BYTES];
  brundal_bytes pieces[BANDS_PER_WRITE + 1];
  size_t count = 0;
  if (header) {
    quorvel_pcx_header(bmp->w, bmp->h, palette, header_bytes);
    pieces[count++] = {header_bytes, sizeof header_bytes};
  }
  const auto flush = [&] {
    const bool written = count == 0 || brundal_write_pieces(fd, pieces, count);
    count = 0;
    return written;
  };
  for (uint32_t b = from; b < to; ++b) {
    const brundal_frame_files::encoded_band &band = bands.bands[b];
    if (*stop_due && band.first_row >= bmp->h / 2) {
      if (!flush()) return errno;
      brundal_stop_for_test();
      *stop_due = false;
    }
    if (count == BANDS_PER_WRITE && !flush()) return errno;
    pieces[count++] = {bands.bytes.get() + band.offset, band.size};
  }
  if (trailer) {
    quorvel_pcx_trailer(palette, trailer_bytes);
    pieces[count++] = {trailer_bytes, sizeof trailer_bytes};
  }
  return flush() ? 0 : errno;
}

// The frame's file in `fd` from its bands: the header, the bands in order
// and the trailer. 0, or the error number of the write that failed.
int write_banded_pcx(int fd, const BITMAP *bmp, const uint8_t *palette,
                     const brundal_frame_files::frame_bands &bands, bool stop_inside) {
  bool stop_due = stop_inside;
  return write_band_pieces(fd, bmp, palette, bands, 0, bands.count, true, true, &stop_due);
}

// A frame's file that failed: closed, and its temporary name, if it has
// one, removed.
void discard_file(int *fd, const std::string &temp_name) {
  if (*fd >= 0) (void)brundal_close(*fd);
  *fd = -1;
  brundal_remove_temp_file(temp_name);
}

// The rest of a frame's file that its bands began (see write_early_bands):
// the bands not yet in it (after the header, when none is) and the
// trailer, unless the last band went in with them already; 0 with the
// file still open in `fd` and its name in `temp_name` (see
// write_temp_file), or the error number of the first step that
// failed, with nothing left.
int finish_begun_file(const brundal_frame_files &files, uint32_t frame,
                      brundal_frame_files::frame_bands &bands, int *fd, std::string *temp_name) {
  const BITMAP *bmp = files.anim->frames[frame].bmp;
  int error = bands.error;
  if (error == 0 && bands.written < bands.count)
    error = write_band_pieces(bands.fd, bmp, files.palette, bands, bands.written, bands.count,
                              bands.written == 0, true, &bands.stop_due);
  *fd = bands.fd;
  bands.fd = -1;
  *temp_name = std::move(bands.temp_name);
  bands.temp_name.clear();
  if (error != 0) discard_file(fd, *temp_name);
  return error;
}

// A new temporary file beside the frame's name, or for the first frame the
// one made beforehand, if there is one: its descriptor, with its name in
// `temp_name`; -1 on failure (errno says why).
int open_temp_file(const brundal_frame_files &files, uint32_t frame, std::string *temp_name) {
  brundal_first_frame_file *first = files.first_file;
  if (frame == 0 && first != nullptr && first->fd >= 0) {
    const int fd = first->fd;
    first->fd = -1;
    *temp_name = std::move(first->temp_name);
    return fd;
  }
  return brundal_create_frame_file(frame_file_name(frame), temp_name);
}

// The frame in a file of its own, its mode set, left open in `fd` for its
// name (see brundal_place_open_file), with its temporary name, if it has
// one, in `temp_name`: 0, or the error number, with nothing left.
int write_temp_file(brundal_frame_files &files, uint32_t frame,
                    brundal_frame_files::worker_buffer *buffer, int *fd,
                    std::string *temp_name) {
  const BITMAP *bmp = files.anim->frames[frame].bmp;
  brundal_frame_files::frame_bands *bands = bands_of(files, frame);
  if (bands != nullptr && bands->begun)
    return finish_begun_file(files, frame, *bands, fd, temp_name);
  if (bands == nullptr && !ready_buffer(buffer, bmp->w)) return ENOMEM;
  *fd = open_temp_file(files, frame, temp_name);
  if (*fd < 0) return errno;
  int error = brundal_set_file_mode(*fd, files.file_mode) ? 0 : errno;
  const bool stop_inside = static_cast<int32_t>(frame) == files.stop_inside_frame;
  if (error == 0)
    error = bands != nullptr ? write_banded_pcx(*fd, bmp, files.palette, *bands, stop_inside)
                             : write_pcx(*fd, bmp, files.palette, buffer, stop_inside);
  if (error != 0) discard_file(fd, *temp_name);
  return error;
}

// After a frame takes its name: a test's stop after that frame. Under the
// lock, so that the stop finds no later frame in place.
void placed(const brundal_frame_files &files, uint32_t frame) {
  if (static_cast<int32_t>(frame) == files.stop_after_frame) brundal_stop_for_test();
}

// A written, closed frame file waiting under its temporary name takes its
// name: 0, or the error number of the move. Under the lock.
int place_file(const brundal_frame_files &files, const std::string &temp_name, uint32_t frame) {
  if (brundal_replace_file(temp_name, frame_file_name(frame))) {
    placed(files, frame);
    return 0;
  }
  const int error = errno;
  brundal_remove_temp_file(temp_name);
  return error;
}

// A written frame file still open takes its name and is closed: 0, or the
// error number. Under the lock.
int place_open_file(const brundal_frame_files &files, int fd, std::string *temp_name,
                    uint32_t frame) {
  if (!brundal_place_open_file(fd, temp_name, frame_file_name(frame))) return errno;
  placed(files, frame);
  return 0;
}

// Settles the frames from the first unsettled one on, in order, as far as
// they are written: a file waiting for its name takes it. Under the lock.
void place_in_order(brundal_frame_files *files) {
  const uint32_t num_frames = static_cast<uint32_t>(files->anim->num_frames);
  while (files->next_to_place < num_frames) {
    const uint32_t f = files->next_to_place;
    brundal_frame_files::waiting_file &waiting = files->waiting[f];
    if (waiting.fd >= 0) {
      files->errors[f] = place_open_file(*files, waiting.fd, &waiting.temp_name, f);
      waiting.fd = -1;
      std::string().swap(waiting.temp_name);  // renamed, or removed with the file
      --files->num_waiting_open;
      --files->num_waiting;
    } else if (!waiting.temp_name.empty()) {
      files->errors[f] = place_file(*files, waiting.temp_name, f);
      std::string().swap(waiting.temp_name);
      --files->num_waiting;
    } else if (files->errors[f] < 0) {
      return;  // not yet written
    }
    ++files->next_to_place;
  }
}

// The frame's bands go, once its file is written or could not be; their
// store is kept for a later frame where there is room.
void free_bands(brundal_frame_files *files, uint32_t frame) {
  if (!files->banded || files->banded[frame].count == 0) return;
  brundal_frame_files::frame_bands &bands = files->banded[frame];
  {
    const std::lock_guard<std::mutex> guard(files->lock);
    for (uint32_t i = 0; bands.bytes && files->spare_stores && i < files->most_banded; ++i) {
      brundal_frame_files::spare_store &spare = files->spare_stores[i];
      if (spare.bytes) continue;
      spare.bytes = std::move(bands.bytes);
      spare.capacity = bands.capacity;
    }
  }
  bands.bytes.reset();
  bands.bands.reset();
  bands.done.reset();
  bands.filling.reset();
  bands.count = 0;
  files->frames_banded.fetch_sub(1);
}

// The bytes of a band store beyond the workers' regions, which always hold
// every band that does not fit in its worker's region: twice the most the
// frame's rows can take and a chunk for each worker. A worker leaves a
// chunk only for a band whose most does not fit in what is left of it, so
// each chunk left and the most of the band that left it take more than a
// chunk together, and each band leaves at most one chunk. The chunks ever
// taken, those left and at most one a worker being filled, are then fewer
// than twice the most of the bands in chunks, in chunks, and one a worker;
// the bands with room of their own take their most. 0 if too large.
uint64_t band_store_size(uint64_t most, uint64_t chunk, uint32_t workers) {
  if (most > UINT64_MAX / 4 || chunk > UINT64_MAX / 4 / (uint64_t{workers} + 1)) return 0;
  return 2 * most + chunk * workers;
}

// The whole store: a region for each worker, room to start the first on a
// multiple of the region's size, and the rest (band_store_size). 0 if too
// large.
uint64_t band_store_with_regions(uint64_t rest, uint64_t region, uint32_t workers) {
  if (rest == 0 || region > UINT64_MAX / 4 / (uint64_t{workers} + 1)) return 0;
  const uint64_t regions = region * (uint64_t{workers} + 1);
  return rest > UINT64_MAX - regions ? 0 : regions + rest;
}

// Where the first worker's region starts in the store at `bytes`: on the
// first multiple of the region's size, so that each region has the page
// tables that map it to itself.
size_t first_region_offset(const uint8_t *bytes, size_t region) {
  if (region == 0) return 0;
  const uintptr_t address = reinterpret_cast<uintptr_t>(bytes);
  return static_cast<size_t>((region - address % region) % region);
}

// Where the worker's band of at most `most` bytes goes: the rest of the
// worker's region or chunk when it has room, else the next chunk, or for a
// band that could take more than a chunk, room of its own at the store's
// end (see band_store_size for why the store always has it). Only the
// bytes the band then takes are ever touched.
size_t place_band(brundal_frame_files::frame_bands *bands, uint32_t worker, size_t most) {
  if (most > bands->chunk_bytes)
    return bands->capacity - bands->own_room.fetch_add(most) - most;
  brundal_frame_files::filling_chunk &filling = bands->filling[worker];
  if (filling.left < most) {
    filling.offset = bands->chunks_start + bands->chunks_taken.fetch_add(1) * bands->chunk_bytes;
    filling.left = bands->chunk_bytes;
  }
  return filling.offset;
}

// A kept store of at least `size` bytes, or else a new one; null without
// the memory.
std::unique_ptr<uint8_t, brundal_frame_files::free_deleter> take_store(
    brundal_frame_files *files, size_t size, size_t *capacity) {
  {
    const std::lock_guard<std::mutex> guard(files->lock);
    for (uint32_t i = 0; files->spare_stores && i < files->most_banded; ++i) {
      brundal_frame_files::spare_store &spare = files->spare_stores[i];
      if (!spare.bytes || spare.capacity < size) continue;
      *capacity = spare.capacity;
      return std::move(spare.bytes);
    }
  }
  *capacity = size;
  return std::unique_ptr<uint8_t, brundal_frame_files::free_deleter>(
      static_cast<uint8_t *>(std::malloc(size)));
}

// The bands done from the first not in the file on, `from` to `to` - 1,
// when they hold enough bytes for a write: as many as hold at most `most`
// bytes, and at least one. Under the frame's lock.
bool bands_ready(const brundal_frame_files &files, const brundal_frame_files::frame_bands &bands,
                 size_t most, uint32_t *from, uint32_t *to) {
  *from = bands.written;
  size_t bytes = 0;
  uint32_t end = *from;
  for (; end < bands.count && bands.done[end]; ++end) {
    if (end > *from && bytes + bands.bands[end].size > most) break;
    bytes += bands.bands[end].size;
  }
  *to = end;
  return bytes >= files.least_early_write && bands.error == 0;
}

// The frame's temporary file, made by the thread that holds the frame's
// writing, without the lock; a failure is kept as the frame's error.
void begin_band_file(const brundal_frame_files &files, uint32_t frame,
                     brundal_frame_files::frame_bands &bands) {
  bands.fd = open_temp_file(files, frame, &bands.temp_name);
  if (bands.fd < 0 || !brundal_set_file_mode(bands.fd, files.file_mode)) bands.error = errno;
}

// Bands `from` to `to` - 1 into the frame's file, the header before the
// first and the trailer after the last, which then needs no write of its
// own at the frame's end. By the thread that holds the frame's writing,
// without the lock.
void write_bands_early(const brundal_frame_files &files, uint32_t frame,
                       brundal_frame_files::frame_bands &bands, uint32_t from, uint32_t to) {
  bands.error = write_band_pieces(bands.fd, files.anim->frames[frame].bmp, files.palette, bands,
                                  from, to, from == 0, to == bands.count, &bands.stop_due);
}

// A band is done. The thread of the frame's first band done makes the
// file, while the other bands are still being encoded, so that the first
// write does not wait for it (on this machine making a file took 25 us
// alone and up to 100 us beside 14 busy threads). The thread that finds
// enough bands done from the top not yet in the file writes them, and
// goes on with those done meanwhile, up to MOST_EARLY_WRITE bytes, while
// the others only mark theirs; the lock is never held over a write.
void write_early_bands(const brundal_frame_files &files, uint32_t frame,
                       brundal_frame_files::frame_bands &bands, uint32_t band) {
  uint32_t from = 0, to = 0;
  const bool last_frame = uint64_t{frame} + 1 == static_cast<uint64_t>(files.anim->num_frames);
  size_t left = last_frame ? SIZE_MAX : files.most_early_write;
  bool make_file = false;
  {
    const std::lock_guard<std::mutex> guard(bands.lock);
    bands.done[band] = true;
    if (bands.writing) return;
    make_file = !bands.begun;
    if (!make_file && !bands_ready(files, bands, left, &from, &to)) return;
    bands.writing = true;
    bands.begun = true;
  }
  if (make_file) {
    begin_band_file(files, frame, bands);
    const std::lock_guard<std::mutex> guard(bands.lock);
    if (!bands_ready(files, bands, left, &from, &to)) {
      bands.writing = false;
      return;
    }
  }
  for (;;) {
    write_bands_early(files, frame, bands, from, to);
    const std::lock_guard<std::mutex> guard(bands.lock);
    for (uint32_t b = from; b < to; ++b) left -= std::min(left, bands.bands[b].size);
    bands.written = to;
    if (left == 0 || !bands_ready(files, bands, left, &from, &to)) {
      bands.writing = false;
      return;
    }
  }
}

}  // namespace

void brundal_frame_files::free_deleter::operator()(uint8_t *bytes) const { std::free(bytes); }

brundal_frame_files::frame_bands::~frame_bands() {
  if (fd >= 0) (void)brundal_close(fd);
  if (!temp_name.empty()) brundal_remove_temp_file(temp_name);
}

brundal_frame_files::waiting_file::~waiting_file() { discard_file(&fd, temp_name); }

bool brundal_make_first_frame_file(brundal_first_frame_file *file, std::string *cause) {
  file->fd = brundal_create_folder_probe(frame_file_name(0), &file->temp_name, cause);
  return file->fd >= 0;
}

void brundal_drop_first_frame_file(brundal_first_frame_file *file) {
  if (file->fd < 0) return;
  (void)brundal_close(file->fd);  // empty: a failed close loses nothing
  file->fd = -1;
  brundal_remove_temp_file(file->temp_name);
}

namespace {

// Descriptors kept for everything else a run holds open: the workers'
// files, the banded frames', the standard streams, the folder lock, the
// inputs and the library's.
constexpr uint32_t DESCRIPTORS_KEPT_BESIDE = MOST_BANDED_FRAMES + 16;

// The waiting files that may stay open: at most half the descriptors the
// process may still open beside the others it holds, so that no frame's
// file fails for want of one.
uint32_t most_waiting_open(const brundal_frame_files &files) {
  const uint64_t allowed = brundal_most_open_files();
  const uint64_t kept = uint64_t{files.num_workers} + DESCRIPTORS_KEPT_BESIDE;
  if (allowed <= kept) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(files.most_waiting, (allowed - kept) / 2));
}

}  // namespace

bool brundal_open_frame_files(brundal_frame_files *files, const gif_anim &anim, const RGB *target,
                              uint32_t workers, const brundal_test_stops &stops) {
  const uint32_t num_frames = static_cast<uint32_t>(anim.num_frames > 0 ? anim.num_frames : 0);
  fill_file_palette(target, files->palette);
  files->file_mode = brundal_default_file_mode();
  files->stop_after_frame = stops.after_frame;
  files->stop_inside_frame = stops.inside_frame;
  files->num_workers = workers > 0 ? workers : 1;
  files->most_waiting = MOST_WAITING_PER_WORKER * files->num_workers;
  files->buffers.reset(new (std::nothrow) brundal_frame_files::worker_buffer[files->num_workers]);
  files->errors.reset(new (std::nothrow) int[num_frames + 1]);
  files->most_waiting_open = most_waiting_open(*files);
  files->waiting.reset(new (std::nothrow) brundal_frame_files::waiting_file[num_frames + 1]);
  if (!files->buffers || !files->errors || !files->waiting) return false;
  // Without the memory for it, no frame is encoded in bands.
  files->banded.reset(new (std::nothrow) brundal_frame_files::frame_bands[num_frames + 1]);
  files->most_banded = MOST_BANDED_FRAMES;
  files->least_early_write = LEAST_EARLY_WRITE;
  files->most_early_write = MOST_EARLY_WRITE;
  files->band_chunk_bytes = BAND_CHUNK_BYTES;
  files->band_region_bytes = BAND_REGION_BYTES;
  files->spare_stores.reset(new (std::nothrow) brundal_frame_files::spare_store[MOST_BANDED_FRAMES]);
  for (uint32_t f = 0; f < num_frames; ++f) files->errors[f] = -1;
  // Every worker's file being written, those of the frames whose bands are
  // being written, and those waiting for their names.
  if (!brundal_reserve_temp_files(files->num_workers + MOST_BANDED_FRAMES + files->most_waiting))
    return false;
  files->anim = &anim;
  return true;
}

// Before the last frames, a frame encoded whole is work the pool's threads
// take up between the rows of the next frames, while those are dithered;
// only the last ones, as many as there are workers, have too little
// dithering after them to hide it, so that only they are encoded in bands.
bool brundal_begin_frame_bands(brundal_frame_files *files, uint32_t frame, uint32_t bands) {
  if (!files->banded || bands == 0) return false;
  if (uint64_t{frame} + files->num_workers < static_cast<uint64_t>(files->anim->num_frames))
    return false;
  // Only this thread adds to the count; the writers only take from it.
  if (files->frames_banded.load() >= files->most_banded) return false;
  const BITMAP *bmp = files->anim->frames[frame].bmp;
  const uint64_t most = static_cast<uint64_t>(bmp->h > 0 ? bmp->h : 0) *
                        quorvel_pcx_row_bound(bmp->w);
  const size_t region = files->band_region_bytes;
  const uint64_t size = band_store_with_regions(
      band_store_size(most, files->band_chunk_bytes, files->num_workers), region,
      files->num_workers);
  if (most == 0 || files->band_chunk_bytes == 0 || size == 0 || size > SIZE_MAX) return false;
  brundal_frame_files::frame_bands &entry = files->banded[frame];
  entry.bands.reset(new (std::nothrow) brundal_frame_files::encoded_band[bands]);
  entry.done.reset(new (std::nothrow) bool[bands]());
  entry.filling.reset(new (std::nothrow) brundal_frame_files::filling_chunk[files->num_workers]);
  entry.bytes = take_store(files, static_cast<size_t>(size), &entry.capacity);
  if (!entry.bands || !entry.done || !entry.filling || !entry.bytes) {
    entry.bands.reset();
    entry.done.reset();
    entry.filling.reset();
    entry.bytes.reset();
    return false;
  }
  entry.chunk_bytes = files->band_chunk_bytes;
  const size_t first_region = first_region_offset(entry.bytes.get(), region);
  for (uint32_t w = 0; w < files->num_workers; ++w)
    entry.filling[w] = {first_region + w * region, region};
  entry.chunks_start = first_region + files->num_workers * region;
  entry.chunks_taken.store(0);
  entry.own_room.store(0);
  entry.count = bands;
  entry.stop_due = static_cast<int32_t>(frame) == files->stop_inside_frame;
  files->frames_banded.fetch_add(1);
  return true;
}

// The band is encoded straight into the frame's store, after the bands
// its worker encoded before. Encoded in a buffer of the worker's and then
// copied, the bands had each worker's buffer take fresh pages besides the
// store's, and two workers' bands could share a page: harvesters' bands
// on 15 threads, as bench_brundal runs them, took 0.63 to 0.72 ms so and
// 0.43 to 0.51 ms now (340 page faults and 200).
void brundal_encode_frame_band(brundal_frame_files *files, uint32_t frame, uint32_t band,
                               int32_t first_row, int32_t end_row, uint32_t worker) {
  const BITMAP *bmp = files->anim->frames[frame].bmp;
  brundal_frame_files::frame_bands &bands = files->banded[frame];
  brundal_frame_files::encoded_band &out = bands.bands[band];
  out.first_row = first_row;
  const uint64_t most = static_cast<uint64_t>(end_row - first_row) * quorvel_pcx_row_bound(bmp->w);
  out.offset = place_band(&bands, worker, static_cast<size_t>(most));
  out.size = encode_rows(bmp, first_row, end_row, bands.bytes.get() + out.offset);
  if (most <= bands.chunk_bytes) {
    bands.filling[worker].offset += out.size;
    bands.filling[worker].left -= out.size;
  }
  write_early_bands(*files, frame, bands, band);
}

void brundal_write_frame_file(brundal_frame_files *files, uint32_t frame, uint32_t worker) {
  std::string temp_name;
  int fd = -1;
  const int error = write_temp_file(*files, frame, &files->buffers[worker], &fd, &temp_name);
  free_bands(files, frame);
  const std::lock_guard<std::mutex> guard(files->lock);
  if (error != 0) {
    files->errors[frame] = error;
  } else if (frame == files->next_to_place || files->num_waiting >= files->most_waiting) {
    files->errors[frame] = place_open_file(*files, fd, &temp_name, frame);
  } else if (temp_name.empty() && files->num_waiting_open < files->most_waiting_open) {
    files->waiting[frame].fd = fd;
    ++files->num_waiting_open;
    ++files->num_waiting;
    return;
  } else if (!brundal_close_temp_file(fd, frame_file_name(frame), &temp_name)) {
    files->errors[frame] = errno;
  } else {
    files->waiting[frame].temp_name = std::move(temp_name);
    ++files->num_waiting;
    return;
  }
  place_in_order(files);
}

bool brundal_report_frame_files(brundal_frame_files *files) {
  (void)std::fflush(stdout);
  const uint32_t num_frames = static_cast<uint32_t>(files->anim->num_frames);
  uint32_t failed = 0;
  for (uint32_t f = 0; f < num_frames; ++f) {
    const int error = files->errors[f];
    if (error == 0) continue;
    if (++failed <= BRUNDAL_MOST_FRAME_FAILURE_LINES)
      (void)std::fprintf(stderr, "brundal: %s: %s\n", frame_file_name(f).c_str(),
                         error > 0 ? brundal_error_text(error).c_str() : "not written");
  }
  if (failed > BRUNDAL_MOST_FRAME_FAILURE_LINES) {
    const uint32_t rest = failed - BRUNDAL_MOST_FRAME_FAILURE_LINES;
    (void)std::fprintf(stderr, "brundal: %u more frame %s could not be written\n", rest,
                       rest == 1 ? "file" : "files");
  }
  (void)std::fflush(stderr);
  return failed == 0;
}

bool brundal_save_frames(const gif_anim &anim, const RGB *target,
                         const brundal_test_stops &stops) {
  brundal_frame_files files;
  if (!brundal_open_frame_files(&files, anim, target, 1, stops)) {
    (void)std::fflush(stdout);
    (void)std::fprintf(stderr, "brundal: the frame files: %s\n", brundal_error_text(ENOMEM).c_str());
    return false;
  }
  for (uint32_t f = 0; f < static_cast<uint32_t>(anim.num_frames); ++f)
    brundal_write_frame_file(&files, f, 0);
  return brundal_report_frame_files(&files);
}

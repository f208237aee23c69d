/*
 * Writes GIF bytes to temporary files, loads them with the loader under test, and gives the tests
 * independent results to compare with. The loader and giflib both start from a path, and the
 * loader's printed text is captured around its call. What giflib decodes is copied into plain
 * vectors before its handle closes, while the block walk uses the raw bytes alone, with no
 * decoder. Loaded animations and new bitmaps are held by unique pointers whose deleters call the
 * matching release function.
 */
#include "gif_test_util.h"

#include <allegro.h>
#include <gif_lib.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "gif_internal.h"
#include "pillow_reader.h"
#include "platform.h"
#include "test_support.h"

namespace gif_test {

void start_library() { brundal_start_library(); }

// ---- GIF files -----------------------------------------------------------

std::vector<rgb> test_colours(int count, int table) {
  std::vector<rgb> colours;
  // Red tells the entries of one table apart, up to 256 of them, and green tells the tables apart:
  // entry 2 of table 1 is (2, 71, 253). Green wraps at table 4, which gets 7 like table 0.
  for (int i = 0; i < count; ++i)
    colours.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(table * 64 + 7),
                       static_cast<uint8_t>(255 - i)});
  return colours;
}

std::string write_temp_file(const byte_vector &bytes, const std::string &name) {
  const std::string path = test_support::make_temp_dir() + "/" + name;
  test_support::write_file(path, bytes);
  return path;
}

// ---- our loader ----------------------------------------------------------

void anim_deleter::operator()(gif_anim *anim) const { gif_free_anim(anim); }

load_result load(const std::string &path, uint64_t max_pixels) {
  gif_read_options options;
  options.max_pixels = max_pixels;
  return load(path, options);
}

load_result load(const std::string &path, const gif_read_options &options) {
  load_result result;
  testing::internal::CaptureStdout();
  gif_anim *anim = nullptr;
  // The returned status is dropped, so a test using this helper sees a failure only as a null
  // animation.
  gif_load_anim_file(path.c_str(), &anim, options);
  result.anim.reset(anim);
  result.out = testing::internal::GetCapturedStdout();
  return result;
}

load_result load_bytes(const byte_vector &bytes, uint64_t max_pixels) {
  return load(write_temp_file(bytes), max_pixels);
}

load_result load_bytes(const byte_vector &bytes, const gif_read_options &options) {
  return load(write_temp_file(bytes), options);
}

const std::vector<uint32_t> &thread_counts() {
  static const std::vector<uint32_t> counts = {1, 2, 3, 8};
  return counts;
}

gif_read_options on_threads(uint32_t threads, gif_read_options options) {
  options.threads = threads;
  // One pixel is enough work for a thread, so tiny test images still take the threaded path. The
  // caller's other options are kept.
  options.pixels_per_thread = 1;
  return options;
}

void bitmap_deleter::operator()(BITMAP *bmp) const { destroy_bitmap(bmp); }

bitmap_ptr make_bitmap(int width, int height, int fill) {
  start_library();
  bitmap_ptr bmp(create_bitmap(width, height));
  if (bmp) clear_to_color(bmp.get(), fill);
  return bmp;
}

uint8_t pixel(const BITMAP *bmp, int x, int y) { return bmp->line[y][x]; }

std::vector<uint8_t> pixels(const BITMAP *bmp) {
  std::vector<uint8_t> out;
  // Goes row by row through the line pointers, so the result is exactly w * h bytes whatever lies
  // between rows in memory.
  for (int y = 0; y < bmp->h; ++y) out.insert(out.end(), bmp->line[y], bmp->line[y] + bmp->w);
  return out;
}

testing::AssertionResult well_formed(const gif_anim *anim) {
  // A refused file is an acceptable outcome for damaged input, so null passes; tests that need an
  // animation must check for it themselves.
  if (anim == nullptr) return testing::AssertionSuccess();
  if (anim->num_frames < 0) return testing::AssertionFailure() << "num_frames " << anim->num_frames;
  if (anim->num_frames > 0 && anim->frames == nullptr)
    return testing::AssertionFailure() << "no frame records for " << anim->num_frames << " frames";
  if (anim->num_palettes < 1 || anim->palettes == nullptr)
    return testing::AssertionFailure() << "no palette slots";
  // Adding up every byte forces each one to be read, so a memory checker can notice a bad buffer.
  // The sum goes into the success message to keep the reads in use; its wrapping round is
  // harmless.
  unsigned sum = 0;
  for (int i = 0; i < anim->num_frames; ++i) {
    const gif_frame &f = anim->frames[i];
    if (f.bmp == nullptr) return testing::AssertionFailure() << "frame " << i << " has no bitmap";
    // Coalesced frames are the whole screen, whatever their image's size.
    const int w = anim->coalesced ? anim->width : f.w, h = anim->coalesced ? anim->height : f.h;
    if (f.bmp->w != w || f.bmp->h != h)
      return testing::AssertionFailure() << "frame " << i << " bitmap " << f.bmp->w << "x" << f.bmp->h
                                         << " for a " << w << "x" << h << " frame";
    if (f.pal < -1 || f.pal >= anim->num_palettes)
      return testing::AssertionFailure() << "frame " << i << " palette slot " << f.pal;
    for (uint8_t p : pixels(f.bmp)) sum += p;
  }
  if (anim->coalesced && (anim->source.transparent < -1 || anim->source.transparent > 255))
    return testing::AssertionFailure() << "transparent source entry " << anim->source.transparent;
  const uint8_t *slots = anim->palettes[0];
  // Reads all slots through the first one's pointer, relying on them lying back to back: two slots
  // are 1536 bytes.
  for (size_t i = 0; i < 768u * static_cast<size_t>(anim->num_palettes); ++i) sum += slots[i];
  return testing::AssertionSuccess() << "pixel sum " << sum;
}

// ---- giflib --------------------------------------------------------------

namespace {
std::vector<rgb> colours_of(const ColorMapObject *map) {
  std::vector<rgb> colours;
  if (map == nullptr) return colours;
  for (int i = 0; i < map->ColorCount; ++i)
    colours.push_back({map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue});
  return colours;
}

void read_controls(const SavedImage &saved, reference_image *image) {
  for (int k = 0; k < saved.ExtensionBlockCount; ++k) {
    const ExtensionBlock &block = saved.ExtensionBlocks[k];
    if (block.Function != GRAPHICS_EXT_FUNC_CODE) continue;
    GraphicsControlBlock gcb;
    // Counted before decoding, so a block giflib rejects still adds to controls but leaves the
    // earlier values alone. With several valid blocks, the last one wins.
    ++image->controls;
    if (DGifExtensionToGCB(static_cast<size_t>(block.ByteCount), block.Bytes, &gcb) != GIF_OK) continue;
    image->disposal = gcb.DisposalMode;
    image->delay = gcb.DelayTime;
    image->trans = gcb.TransparentColor;
  }
}
}  // namespace

reference_gif giflib_read(const std::string &path) {
  reference_gif ref;
  int error = 0;
  GifFileType *gif = DGifOpenFileName(path.c_str(), &error);
  if (gif == nullptr) return ref;
  ref.opened = true;
  // A failed slurp does not end the function: the screen fields and the images before the damage
  // are still collected.
  ref.complete = DGifSlurp(gif) == GIF_OK;
  ref.width = gif->SWidth;
  ref.height = gif->SHeight;
  ref.background = gif->SBackGroundColor;
  ref.global_table = gif->SColorMap != nullptr;
  ref.global_colours = colours_of(gif->SColorMap);
  // After an error the last counted image is the one being read: an ImageCount of 3 leaves 2
  // usable. A count of 0 gives -1, and the loop does not run.
  const int usable = ref.complete ? gif->ImageCount : gif->ImageCount - 1;
  for (int i = 0; i < usable; ++i) {
    const SavedImage &saved = gif->SavedImages[i];
    const GifImageDesc &desc = saved.ImageDesc;
    reference_image image;
    image.left = desc.Left;
    image.top = desc.Top;
    image.width = desc.Width;
    image.height = desc.Height;
    image.interlace = desc.Interlace;
    image.local_table = desc.ColorMap != nullptr;
    image.colours = image.local_table ? colours_of(desc.ColorMap) : ref.global_colours;
    // Widened before multiplying, since two 16-bit sides can overflow an int.
    const size_t size = static_cast<size_t>(desc.Width) * static_cast<size_t>(desc.Height);
    if (saved.RasterBits != nullptr) image.pixels.assign(saved.RasterBits, saved.RasterBits + size);
    read_controls(saved, &image);
    ref.images.push_back(std::move(image));
  }
  // Frees the colour maps and rasters, so everything must have been copied into ref by now.
  DGifCloseFile(gif, &error);
  return ref;
}

// ---- the tests' own block walk ---------------------------------------------

namespace {
// Offset just past the sub-blocks starting at `at`, or file size when cut off.
size_t skip_sub_blocks(const byte_vector &file, size_t at) {
  while (at < file.size() && file[at] != 0) at += file[at] + 1u;
  // On the terminator, steps past it; a length byte that jumped beyond the end is brought back to
  // the file size.
  return at < file.size() ? at + 1 : file.size();
}

// Low byte first. The caller must make sure that both bytes exist.
int u16(const byte_vector &file, size_t at) { return file[at] | (file[at + 1] << 8); }
}  // namespace

std::vector<image_location> find_images(const byte_vector &file) {
  std::vector<image_location> images;
  if (file.size() < 13) return images;
  size_t at = 13;
  // The low three bits n give 2 << n colours of 3 bytes: n = 1 means 4 colours, so the blocks
  // start at 13 + 12 = 25.
  if (file[10] & 0x80) at += 3u * (2u << (file[10] & 7));
  while (at < file.size() && file[at] != 0x3B) {
    if (file[at] == 0x21) {
      // Skips the introducer and the label, which puts the walk on the first length byte.
      at = skip_sub_blocks(file, at + 2);
    } else if (file[at] == 0x2C) {
      // Needs the 10 descriptor bytes and one more, so the reads below stay inside the file.
      if (at + 10 >= file.size()) break;
      image_location image;
      image.descriptor = at;
      image.left = u16(file, at + 1);
      image.top = u16(file, at + 3);
      image.width = u16(file, at + 5);
      image.height = u16(file, at + 7);
      const int packed = file[at + 9];
      image.interlace = (packed & 0x40) != 0;
      image.local_table = (packed & 0x80) != 0;
      at += 10;
      if (image.local_table) at += 3u * (2u << (packed & 7));
      // A local table may have moved past the end, so the position is checked again before the
      // code size is read.
      if (at >= file.size()) break;
      image.min_code_size = file[at];
      image.data = at + 1;
      image.end = skip_sub_blocks(file, at + 1);
      images.push_back(image);
      at = image.end;
    } else {
      break;
    }
  }
  return images;
}

byte_vector gather_data(const byte_vector &file, size_t offset) {
  byte_vector data;
  size_t at = offset;
  while (at < file.size() && file[at] != 0) {
    // A sub-block cut off by the end of the file gives the bytes it has: length 5 with 3 bytes
    // left yields 3, and the loop then ends.
    const size_t end = std::min(file.size(), at + 1 + file[at]);
    data.insert(data.end(), file.begin() + static_cast<long>(at + 1), file.begin() + static_cast<long>(end));
    at = end;
  }
  return data;
}

// ---- PNG frames ------------------------------------------------------------

bool read_png(const std::string &path, rgba_image *image) {
  std::vector<test_support::image_data> read;
  try {
    read = test_support::pillow_read_rgba({path});
  } catch (const std::runtime_error &) {
    return false;
  }
  // The reader can also report failure without throwing, through the error text or an empty size.
  if (read.size() != 1 || !read[0].error.empty() || read[0].width <= 0 || read[0].height <= 0) return false;
  image->width = read[0].width;
  image->height = read[0].height;
  image->rgba = std::move(read[0].pixels);
  // Four bytes per pixel must be present, or at() could index past the data. The image has already
  // been filled when this returns false.
  return image->rgba.size() == 4u * static_cast<size_t>(image->width) * static_cast<size_t>(image->height);
}

}  // namespace gif_test

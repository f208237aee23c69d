// The animation record, the loader, the screen descriptor and the pre-scan.
#include <allegro.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gif_coalesce.h"
#include "gif_internal.h"
#include "gif_stream.h"

namespace {

void print_size_report(const gif_anim *anim) {
  const long long frames_size = 24LL * anim->num_frames;
  const long long palettes_size = 768LL * anim->num_palettes;
  std::printf("num_frames   = %i\n", anim->num_frames);
  std::printf("num_palettes = %i\n", anim->num_palettes);
  std::printf("total size   = %i + %lld + %lld = %lld\n", 24, frames_size, palettes_size,
              24 + frames_size + palettes_size);
  std::fflush(stdout);
}

void print_frame_report(const gif_anim *anim) {
  for (int32_t i = 0; i < anim->num_frames; ++i) {
    const gif_frame &frame = anim->frames[i];
    std::printf("\nframe %3i\n", i);
    std::printf("   .pos   = %3i, %3i\n", frame.pos[0], frame.pos[1]);
    std::printf("   .w, h  = %3i, %3i\n", frame.w, frame.h);
    std::printf("   .pal   = %i\n", frame.pal);
    std::printf("   .trans = %i\n", frame.trans);
    std::printf("   .delay = %i\n", frame.delay);
    // %p's form differs between C libraries (glibc puts its own "0x"); the
    // digits of the address as an integer read the same everywhere.
    std::printf("   .bmp   = 0x%" PRIxPTR "\n", reinterpret_cast<uintptr_t>(frame.bmp));
  }
}

// The canvas and every image's bitmap; or, for coalesced frames, what
// gif_coalesce.h charges: a screen-sized bitmap for each frame, the working
// copies of the screen and the decoding buffer of the largest image.
uint64_t pixels_to_read(const gif_screen &screen, const gif_image_totals &images,
                        gif_frame_mode mode) {
  const uint64_t screen_pixels = static_cast<uint64_t>(screen.width) * screen.height;
  if (mode == gif_frame_mode::coalesced)
    return gif_coalesced_pixels(screen_pixels, images.images, images.largest);
  return screen_pixels + images.pixels;
}

struct file_closer {
  void operator()(FILE *f) const { std::fclose(f); }
};

}  // namespace

void gif_free_frame(gif_frame *frame) {
  if (frame != nullptr && frame->bmp != nullptr) destroy_bitmap(frame->bmp);
}

void gif_free_anim(gif_anim *anim) {
  if (anim == nullptr) return;
  if (anim->frames != nullptr) {
    for (int32_t i = 0; i < anim->num_frames; ++i) gif_free_frame(&anim->frames[i]);
    std::free(anim->frames);
  }
  std::free(anim->palettes);
  std::free(anim);
}

// Header and logical screen descriptor, 13 bytes:
//   0  signature "GIF"        3  version "87a" or "89a"
//   6  width (16 bits)        8  height (16 bits)
//   10 packed: bit 7 global table, bits 4-6 colour resolution - 1,
//      bit 3 sort, bits 0-2 table size s (2^(s+1) colours)
//   11 background index      12 pixel aspect ratio
// then, with the global table flag, 3 bytes (red, green, blue) per colour.
bool gif_read_screen(FILE *f, gif_screen *descriptor) {
  std::fread(descriptor->signature, 1, 3, f);
  std::fread(descriptor->version, 1, 3, f);
  descriptor->width = static_cast<uint16_t>(gif_read_u16(f));
  descriptor->height = static_cast<uint16_t>(gif_read_u16(f));
  descriptor->flags = static_cast<uint8_t>(gif_read_u8(f));
  descriptor->global_flag = (descriptor->flags >> 7) & 1;
  descriptor->color_resolution = static_cast<uint8_t>(((descriptor->flags >> 4) & 7) + 1);
  descriptor->sort_flag = (descriptor->flags >> 3) & 1;
  descriptor->table_bits = static_cast<uint8_t>((descriptor->flags & 7) + 1);
  descriptor->num_colors = static_cast<uint16_t>(1u << descriptor->table_bits);
  descriptor->background = static_cast<uint8_t>(gif_read_u8(f));
  descriptor->aspect = static_cast<uint8_t>(gif_read_u8(f));
  std::memset(descriptor->palette, 0, sizeof descriptor->palette);
  if (descriptor->global_flag) std::fread(descriptor->palette, 3, descriptor->num_colors, f);
  return !std::feof(f) && !std::ferror(f);
}

// Blocks after the global table, each introduced by one byte:
//   0x21 label, sub-blocks                   (extension)
//   0x2C 9 descriptor bytes, local table, minimum code size, sub-blocks
//   0x3B                                     (trailer: the end)
// The descriptor holds left, top, width and height (16 bits each) and a
// packed byte with the local table flag in bit 7 and the table size in bits
// 0-2, as the screen descriptor's.
bool gif_count_blocks(FILE *f, int32_t *num_frames, int32_t *num_palettes,
                      gif_image_totals *totals) {
  // A stream that cannot tell where it is (a pipe) cannot be walked twice.
  const long start = std::ftell(f);
  if (start < 0) return false;
  gif_image_totals found;
  int c = std::getc(f);
  while (c != EOF && c != GIF_TRAILER) {
    if (c == GIF_EXTENSION_INTRODUCER) {
      std::getc(f);
      gif_skip_sub_block(f);
    } else if (c == GIF_IMAGE_SEPARATOR) {
      ++*num_frames;
      gif_skip_bytes(f, 4);
      const uint64_t width = static_cast<uint64_t>(gif_read_u16(f));
      const uint64_t height = static_cast<uint64_t>(gif_read_u16(f));
      const int packed = std::getc(f);
      if (packed != EOF && (packed & 0x80)) {
        ++*num_palettes;
        gif_skip_bytes(f, 3L << ((packed & 7) + 1));
      }
      // The block walk makes an image's bitmap once it has read the minimum
      // code size byte: from there on the image counts.
      if (packed != EOF && std::getc(f) != EOF) {
        ++found.images;
        found.pixels += width * height;
        found.largest = std::max(found.largest, width * height);
      }
    }
    gif_skip_sub_blocks(f);
    c = std::getc(f);
  }
  if (std::ferror(f)) return false;
  if (totals != nullptr) {
    totals->images += found.images;
    totals->pixels += found.pixels;
    totals->largest = std::max(totals->largest, found.largest);
  }
  std::clearerr(f);
  return std::fseek(f, start, SEEK_SET) == 0;
}

gif_anim *gif_load_anim(const char *file_name, gif_load_status *status) {
  return gif_load_anim_with(file_name, gif_read_options{}, status);
}

gif_anim *gif_load_anim_limited(const char *file_name, uint64_t max_pixels,
                                gif_load_status *status) {
  gif_read_options options;
  options.max_pixels = max_pixels;
  return gif_load_anim_with(file_name, options, status);
}

gif_anim *gif_load_anim_with(const char *file_name, const gif_read_options &options,
                             gif_load_status *status) {
  const uint64_t max_pixels = options.max_pixels;
  gif_load_status ignored;
  if (status == nullptr) status = &ignored;
  *status = gif_load_status{};
  const auto fail = [status](gif_load_error error, int os_error = 0) {
    status->error = error;
    status->os_error = os_error;
    return nullptr;
  };
  if (file_name == nullptr) return fail(gif_load_error::cannot_open, EINVAL);
  std::unique_ptr<FILE, file_closer> file(std::fopen(file_name, "rb"));
  if (!file) return fail(gif_load_error::cannot_open, errno);
  FILE *f = file.get();

  // A file that ends inside the header, the screen descriptor or the global
  // colour table is no GIF to read: the load fails.
  gif_screen descriptor;
  if (!gif_read_screen(f, &descriptor)) {
    if (std::ferror(f)) return fail(gif_load_error::cannot_read, errno);
    return fail(gif_load_error::truncated_header);
  }
  status->gif_signature = std::memcmp(descriptor.signature, "GIF", 3) == 0 &&
                          (std::memcmp(descriptor.version, "87a", 3) == 0 ||
                           std::memcmp(descriptor.version, "89a", 3) == 0);
  int32_t num_frames = 0;
  int32_t num_palettes = 1;
  gif_image_totals images;
  if (!gif_count_blocks(f, &num_frames, &num_palettes, &images))
    return fail(gif_load_error::cannot_read, errno);
  // What the frames need, as the file declares them, must fit the limit; a
  // file that asks for more is refused before anything is allocated or
  // decoded.
  const uint64_t pixels_needed = pixels_to_read(descriptor, images, options.mode);
  if (pixels_needed > max_pixels) {
    status->pixels_needed = pixels_needed;
    status->pixel_limit = max_pixels;
    return fail(gif_load_error::too_large);
  }

  auto *anim = static_cast<gif_anim *>(std::calloc(1, sizeof(gif_anim)));
  if (anim == nullptr) return fail(gif_load_error::no_memory);
  anim->num_frames = num_frames;
  anim->num_palettes = num_palettes;
  anim->width = descriptor.width;
  anim->height = descriptor.height;
  if (num_frames != 0) {
    anim->frames = static_cast<gif_frame *>(std::calloc(static_cast<size_t>(num_frames), sizeof(gif_frame)));
    if (anim->frames == nullptr) {
      gif_free_anim(anim);
      return fail(gif_load_error::no_memory);
    }
  }
  anim->palettes = static_cast<uint8_t(*)[768]>(std::calloc(static_cast<size_t>(num_palettes), 768));
  if (anim->palettes == nullptr) {
    gif_free_anim(anim);
    return fail(gif_load_error::no_memory);
  }

  print_size_report(anim);
  if (gif_read_frames_with(f, &descriptor, anim, options, status) != 0) {
    gif_free_anim(anim);
    return nullptr;
  }
  print_frame_report(anim);
  return anim;
}

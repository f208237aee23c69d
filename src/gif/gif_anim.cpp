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

// From the pre-scan's counts: the frames and palette slots the record holds.
void print_size_report(int32_t num_frames, int32_t num_palettes) {
  const long long frames_size = 24LL * num_frames;
  const long long palettes_size = 768LL * num_palettes;
  std::printf("num_frames   = %i\n", num_frames);
  std::printf("num_palettes = %i\n", num_palettes);
  std::printf("total size   = %i + %lld + %lld = %lld\n", 24, frames_size, palettes_size,
              24 + frames_size + palettes_size);
  (void)std::fflush(stdout);  // console text: a failure has nowhere to be told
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
// copies of the screen, the decoding buffer of the largest image and the
// counts of each palette slot.
uint64_t pixels_to_read(const gif_screen &screen, const gif_image_totals &images,
                        int32_t palette_slots, gif_frame_mode mode) {
  const uint64_t screen_pixels = static_cast<uint64_t>(screen.width) * screen.height;
  if (mode == gif_frame_mode::coalesced)
    return gif_coalesced_pixels(screen_pixels, images.images, images.largest,
                                static_cast<uint64_t>(palette_slots));
  return screen_pixels + images.pixels;
}

struct file_closer {
  // The GIF is only read: a failed close loses nothing.
  void operator()(FILE *f) const { (void)std::fclose(f); }
};

}  // namespace

void gif_free_frame(gif_frame *frame) {
  if (frame != nullptr && frame->bmp != nullptr) destroy_bitmap(frame->bmp);
}

void gif_release_frame_bitmap(gif_anim *anim, int32_t index) {
  gif_frame &frame = anim->frames[index];
  gif_free_frame(&frame);
  frame.bmp = nullptr;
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
gif_load_status gif_read_screen(FILE *f, gif_screen *descriptor) {
  gif_load_status status;
  unsigned char bytes[13] = {};
  const size_t got = std::fread(bytes, 1, sizeof bytes, f);
  status.header.bytes_read = got;
  status.header.gif_signature =
      got >= 6 && (std::memcmp(bytes, "GIF87a", 6) == 0 || std::memcmp(bytes, "GIF89a", 6) == 0);
  if (got >= 12) status.header.bare_screen_colour = (bytes[10] & 0x80) ? bytes[11] : 0;

  const uint8_t packed = bytes[10];
  descriptor->width = static_cast<uint16_t>(bytes[6] | (bytes[7] << 8));
  descriptor->height = static_cast<uint16_t>(bytes[8] | (bytes[9] << 8));
  descriptor->global_flag = (packed >> 7) & 1;
  descriptor->background = bytes[11];
  std::memset(descriptor->palette, 0, sizeof descriptor->palette);
  bool table_whole = true;
  if (got == sizeof bytes && descriptor->global_flag) {
    const size_t colors = static_cast<size_t>(gif_table_colors(packed));
    table_whole = std::fread(descriptor->palette, 3, colors, f) == colors;
  }
  if (std::ferror(f)) {
    status.error = gif_load_error::cannot_read;
    status.os_error = errno;
  } else if (got < sizeof bytes || !table_whole) {
    status.error = gif_load_error::truncated_header;
  }
  return status;
}

// Blocks after the global table, each introduced by one byte:
//   0x21 label, sub-blocks                   (extension; with no data, the
//                                             terminator at once)
//   0x2C 9 descriptor bytes, local table, minimum code size, sub-blocks
//   0x3B                                     (trailer: the end)
// The descriptor holds left, top, width and height (16 bits each) and a
// packed byte with the local table flag in bit 7 and the table size in bits
// 0-2, as the screen descriptor's.
gif_load_status gif_count_blocks(FILE *f, int32_t *num_frames, int32_t *num_palettes,
                                 gif_image_totals *totals) {
  gif_load_status status;
  const auto cannot_read = [&status] {
    status.error = gif_load_error::cannot_read;
    status.os_error = errno;
    return status;
  };
  // A stream that cannot tell where it is (a pipe) cannot be walked twice.
  const long start = std::ftell(f);
  if (start < 0) return cannot_read();
  gif_image_totals found;
  // Read ahead, since the stream goes back to `start` at the end anyway.
  gif_read_ahead in(f);
  int c = in.get();
  while (c != EOF && c != GIF_TRAILER) {
    bool image_counts = false;
    if (c == GIF_EXTENSION_INTRODUCER) {
      // A graphic control extension's first sub-block (the block size byte
      // and the bytes it counts) is passed over; then any extension's
      // sub-blocks through the terminator (below), which is the first
      // length byte of an extension with no data.
      if (in.get() == GIF_GRAPHIC_CONTROL_LABEL) in.skip_sub_block();
    } else if (c == GIF_IMAGE_SEPARATOR) {
      ++*num_frames;
      in.skip(4);
      const uint64_t width = static_cast<uint64_t>(in.get_u16());
      const uint64_t height = static_cast<uint64_t>(in.get_u16());
      const int packed = in.get();
      if (packed != EOF && (packed & 0x80)) {
        ++*num_palettes;
        in.skip(3 * static_cast<uint64_t>(gif_table_colors(packed)));
      }
      // The block walk makes an image's bitmap once it has read the minimum
      // code size byte: from there on the image counts.
      image_counts = packed != EOF && in.get() != EOF;
      if (image_counts) {
        ++found.images;
        found.pixels += width * height;
        found.largest = std::max(found.largest, width * height);
        found.sizes.push_back({static_cast<uint16_t>(width), static_cast<uint16_t>(height)});
      }
    }
    const uint64_t span = in.skip_sub_blocks();
    if (image_counts) found.data_spans.push_back(span);
    c = in.get();
  }
  if (std::ferror(f)) return cannot_read();
  if (totals != nullptr) {
    totals->images += found.images;
    totals->pixels += found.pixels;
    totals->largest = std::max(totals->largest, found.largest);
    totals->data_spans.insert(totals->data_spans.end(), found.data_spans.begin(),
                              found.data_spans.end());
    totals->sizes.insert(totals->sizes.end(), found.sizes.begin(), found.sizes.end());
  }
  std::clearerr(f);
  if (std::fseek(f, start, SEEK_SET) != 0) return cannot_read();
  return status;
}

gif_load_status gif_load_anim_file(const char *file_name, gif_anim **anim, uint64_t max_pixels) {
  gif_read_options options;
  options.max_pixels = max_pixels;
  return gif_load_anim_file(file_name, anim, options);
}

gif_load_status gif_load_anim_file(const char *file_name, gif_anim **anim,
                                   const gif_read_options &options) {
  *anim = nullptr;
  gif_load_status status;
  status.error = gif_load_error::cannot_open;
  if (file_name == nullptr) {
    status.os_error = EINVAL;
    return status;
  }
  const std::unique_ptr<FILE, file_closer> file(std::fopen(file_name, "rb"));
  if (!file) {
    status.os_error = errno;
    return status;
  }
  return gif_load_anim(file.get(), anim, options);
}

gif_load_status gif_load_anim(FILE *f, gif_anim **anim, uint64_t max_pixels) {
  gif_read_options options;
  options.max_pixels = max_pixels;
  return gif_load_anim(f, anim, options);
}

gif_load_status gif_load_anim(FILE *f, gif_anim **anim_out, const gif_read_options &options) {
  *anim_out = nullptr;
  const uint64_t max_pixels = options.max_pixels;
  // A file that ends inside the header, the screen descriptor or the global
  // colour table is no GIF to read: the load fails.
  gif_screen descriptor;
  gif_load_status status = gif_read_screen(f, &descriptor);
  if (!status.ok()) return status;
  // A later step's failure, with what the header said.
  const auto fail = [&status](gif_load_status step) {
    step.header = status.header;
    return step;
  };
  const auto fail_with = [&fail](gif_load_error error) {
    gif_load_status step;
    step.error = error;
    return fail(step);
  };

  int32_t num_frames = 0;
  int32_t num_palettes = 1;
  gif_image_totals images;
  const gif_load_status scan = gif_count_blocks(f, &num_frames, &num_palettes, &images);
  if (!scan.ok()) return fail(scan);
  // What the frames need, as the file declares them, must fit the limit; a
  // file that asks for more is refused, after the size report of what it
  // declares, before anything is allocated or decoded.
  const uint64_t pixels_needed = pixels_to_read(descriptor, images, num_palettes, options.mode);
  if (pixels_needed > max_pixels) {
    print_size_report(num_frames, num_palettes);
    gif_load_status refused;
    refused.error = gif_load_error::too_large;
    refused.pixels_needed = pixels_needed;
    refused.pixel_limit = max_pixels;
    return fail(refused);
  }

  auto *anim = static_cast<gif_anim *>(std::calloc(1, sizeof(gif_anim)));
  if (anim == nullptr) return fail_with(gif_load_error::no_memory);
  anim->num_frames = num_frames;
  anim->num_palettes = num_palettes;
  anim->width = descriptor.width;
  anim->height = descriptor.height;
  if (num_frames != 0) {
    anim->frames = static_cast<gif_frame *>(std::calloc(static_cast<size_t>(num_frames), sizeof(gif_frame)));
    if (anim->frames == nullptr) {
      gif_free_anim(anim);
      return fail_with(gif_load_error::no_memory);
    }
  }
  anim->palettes = static_cast<uint8_t(*)[768]>(std::calloc(static_cast<size_t>(num_palettes), 768));
  if (anim->palettes == nullptr) {
    gif_free_anim(anim);
    return fail_with(gif_load_error::no_memory);
  }

  print_size_report(num_frames, num_palettes);
  gif_read_options walk_options = options;
  walk_options.threads = gif_decoding_threads(options, images);
  const gif_load_status walk = gif_read_frames(f, &descriptor, anim, walk_options, images);
  if (!walk.ok()) {
    gif_free_anim(anim);
    return fail(walk);
  }
  print_frame_report(anim);
  *anim_out = anim;
  status.walk = walk.walk;
  status.walk.images_announced = num_frames;
  return status;
}

// Writes seed inputs for fuzz_encoder (encoder_input.h) into a folder: small
// crops of the frames of the GIF files given, with the GIF's palette as the
// source palette and the palette of a PCX file as the target palette (usable
// as the program sets it: all but 225-254), and a few made-up jobs covering
// the layout's flags (offsets, two directions, negative sizes, null rows, no
// usable colour, the transparent index).
//
//   make_encoder_seeds OUT_DIR PAL.PCX [FILE.gif ...]
#include <allegro.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "encoder_input.h"
#include "frame_encoding.h"
#include "gif_anim.h"
#include "platform.h"

using encoder_input::frame_desc;
using encoder_input::job_desc;

namespace {

int g_written = 0;
std::string g_out_dir;

void write_seed(const job_desc &job) {
  const std::vector<uint8_t> bytes = encoder_input::serialize(job);
  char name[64];
  std::snprintf(name, sizeof name, "/seed-%04d", g_written++);
  FILE *f = std::fopen((g_out_dir + name).c_str(), "wb");
  if (f == nullptr) {
    std::perror((g_out_dir + name).c_str());
    std::exit(1);
  }
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void program_usable(job_desc *job) {
  brundal_fill_usable(job->usable);
}

// Up to 16 x 16 pixels of a frame, from its middle: four such frames fill
// the fuzz target's budget of pixels per job.
frame_desc crop(const gif_frame &frame) {
  frame_desc f;
  f.width = std::min<int>(frame.w, 16);
  f.height = std::min<int>(frame.h, 16);
  const int x0 = (frame.w - f.width) / 2, y0 = (frame.h - f.height) / 2;
  for (int y = 0; y < f.height; ++y)
    for (int x = 0; x < f.width; ++x) f.pixels.push_back(frame.bmp->line[y0 + y][x0 + x]);
  return f;
}

void seeds_from_gif(const char *path, const uint8_t (&target)[256][3]) {
  gif_anim *anim = nullptr;
  gif_load_anim_file(path, &anim);
  if (anim == nullptr || anim->num_frames == 0) {
    gif_free_anim(anim);
    return;
  }
  job_desc job;
  job.frames_per_direction = std::min(anim->num_frames, encoder_input::MAX_FRAMES);
  job.transparent = static_cast<int16_t>(anim->frames[0].trans);
  const int pal = anim->frames[0].pal >= 0 ? anim->frames[0].pal : 0;
  for (int i = 0; i < 256; ++i)
    for (int c = 0; c < 3; ++c) {
      job.src_palette[i][c] = anim->palettes[pal][i * 3 + c];
      job.dst_palette[i][c] = target[i][c];
    }
  program_usable(&job);
  for (int i = 0; i < job.frames_per_direction; ++i) job.frames.push_back(crop(anim->frames[i]));
  write_seed(job);
  // The same frames at small offsets, as a direction's frames may lie.
  for (int i = 0; i < job.frames_per_direction; ++i) {
    job.frames[static_cast<size_t>(i)].x_offset = 3 * i - 2;
    job.frames[static_cast<size_t>(i)].y_offset = 1 - 2 * i;
  }
  write_seed(job);
  gif_free_anim(anim);
}

// Deterministic pseudo-random bytes.
uint32_t g_state = 12345;
uint8_t next_byte() {
  g_state = g_state * 1103515245u + 12345u;
  return static_cast<uint8_t>(g_state >> 16);
}

job_desc made_up_job(const uint8_t (&target)[256][3]) {
  job_desc job;
  for (int i = 0; i < 256; ++i)
    for (int c = 0; c < 3; ++c) {
      job.src_palette[i][c] = next_byte();
      job.dst_palette[i][c] = target[i][c];
    }
  program_usable(&job);
  return job;
}

frame_desc noise_frame(int width, int height, int colours) {
  frame_desc f;
  f.width = width;
  f.height = height;
  for (int i = 0; i < width * height; ++i) f.pixels.push_back(static_cast<uint8_t>(next_byte() % colours));
  return f;
}

void made_up_seeds(const uint8_t (&target)[256][3]) {
  // A noisy frame, every colour used, transparent 0.
  job_desc job = made_up_job(target);
  job.transparent = 0;
  job.frames.push_back(noise_frame(37, 29, 256));
  write_seed(job);
  // Two directions of two frames at offsets, one of them wide.
  job = made_up_job(target);
  job.directions = 2;
  job.frames_per_direction = 2;
  job.transparent = 5;
  for (int i = 0; i < 4; ++i) job.frames.push_back(noise_frame(9 + i, 13 - i, 8));
  job.frames[1].x_offset = -7;
  job.frames[2].flags = encoder_input::WIDE_OFFSETS;
  job.frames[2].x_offset = 100000;
  job.frames[2].y_offset = -100000;
  write_seed(job);
  // Sizes the stages must refuse or pass over: a zero-width frame, then a
  // -1 height (the bounding box stage fails), and null rows.
  job = made_up_job(target);
  job.frames_per_direction = 3;
  job.transparent = -1;
  job.frames.push_back(noise_frame(0, 7, 4));
  frame_desc negative;
  negative.flags = encoder_input::NEGATIVE_HEIGHT;
  negative.width = 3;
  negative.height = 1;
  job.frames.push_back(negative);
  frame_desc null_rows = noise_frame(4, 4, 4);
  null_rows.flags = encoder_input::NULL_ROWS;
  job.frames.push_back(null_rows);
  write_seed(job);
  // No usable target colour at all, and a transparent index above 255.
  job = made_up_job(target);
  for (uint8_t &u : job.usable) u = 0;
  job.transparent = 300;
  job.frames.push_back(noise_frame(16, 16, 200));
  write_seed(job);
  // Long thin frames: one row, one column.
  job = made_up_job(target);
  job.frames_per_direction = 2;
  job.transparent = 1;
  job.frames.push_back(noise_frame(255, 1, 6));
  job.frames.push_back(noise_frame(1, 200, 6));
  write_seed(job);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT_DIR PAL.PCX [FILE.gif ...]\n", argv[0]);
    return 2;
  }
  g_out_dir = argv[1];
  brundal_start_library();
  PALETTE pal;
  BITMAP *image = load_pcx(argv[2], pal);
  if (image == nullptr) {
    std::fprintf(stderr, "can't load %s\n", argv[2]);
    return 1;
  }
  destroy_bitmap(image);
  uint8_t target[256][3];
  for (int i = 0; i < 256; ++i) {
    target[i][0] = static_cast<uint8_t>(pal[i].r * 4);
    target[i][1] = static_cast<uint8_t>(pal[i].g * 4);
    target[i][2] = static_cast<uint8_t>(pal[i].b * 4);
  }
  // The loader's reports on standard output are not wanted here.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  for (int i = 3; i < argc; ++i) seeds_from_gif(argv[i], target);
  made_up_seeds(target);
  std::fprintf(stderr, "make_encoder_seeds: %d seeds in %s\n", g_written, g_out_dir.c_str());
  return 0;
}

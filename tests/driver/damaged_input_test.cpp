// A damaged GIF is read as far as it goes, and the run says so once: a file
// that ends inside a frame's image data, and images the file announces that
// the walk never reaches, each give one warning line. The cut points are
// worked out from the builder's own bytes: the file up to an image is the
// same file built without that image and the ones after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostic_lines.h"
#include "driver_fixtures.h"

using namespace drv;
using test_support::byte_vector;

namespace {

constexpr int NUM_IMAGES = 4;

// Four 40x30 images of the test palette; each image's data takes several
// sub-blocks.
gif_file images(int count) {
  gif_file gif;
  gif.width = 40;
  gif.height = 30;
  gif.global_table = test_palette();
  for (int i = 0; i < count; ++i)
    gif.images.push_back(full_image(40, 30, [i](int x, int y) { return 1 + (i * 7 + x * 3 + y * 5) % 200; }));
  return gif;
}

// The offset where image `i`'s 0x2C byte stands in the whole file.
size_t image_start(int i) {
  const byte_vector before = build_gif(images(i));
  return before.size() - 1;  // without that shorter file's trailer
}

struct damaged_case {
  const char *what;
  size_t cut;                 // the file's bytes kept
  int frames_written;
  std::vector<std::string> damage_warnings;  // after "brundal: in.gif: "
};

}  // namespace

TEST(DamagedInput, TheRunSaysOnceHowTheFileIsDamaged) {
  const byte_vector whole = build_gif(images(NUM_IMAGES));
  // Image 2: its descriptor (10 bytes), the minimum code size, then data.
  const size_t image_2 = image_start(2), image_3 = image_start(3);
  ASSERT_GT(image_3, image_2 + 40) << "image 2's data spans more than a few bytes";
  const std::vector<damaged_case> cases = {
      {"whole", whole.size(), NUM_IMAGES, {}},
      {"without its trailer", whole.size() - 1, NUM_IMAGES, {}},
      {"cut inside image 2's data", image_2 + 11 + 20, 3,
       {"the file ends inside frame 2's image data; frames from 2 on are drawn as far as the data goes"}},
      {"cut inside image 3's data, one byte before its end", whole.size() - 2, NUM_IMAGES,
       {"the file ends inside frame 3's image data; frames from 3 on are drawn as far as the data goes"}},
      {"cut inside image 2's descriptor", image_2 + 4, 2,
       {"the file announces 3 images, but only 2 are reached; frames from 2 on are missing"}},
      {"cut inside image 1's descriptor", image_start(1) + 4, 1,
       {"the file announces 2 images, but only 1 is reached; frames from 1 on are missing"}},
  };
  for (const damaged_case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = work_dir_with_palette(palette_pcx(test_palette()));
    test_support::write_file(dir + "/in.gif", byte_vector(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.cut)));
    const auto r = run_brundal({"in.gif"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(output_files(dir).size(), static_cast<size_t>(c.frames_written));
    std::vector<std::string> damage;
    for (const std::string &w : split_diagnostics(r.err).warnings)
      if (w.find("the file ends inside") != std::string::npos || w.find("the file announces") != std::string::npos)
        damage.push_back(w);
    std::vector<std::string> expected;
    for (const std::string &w : c.damage_warnings) expected.push_back("brundal: in.gif: warning: " + w);
    EXPECT_EQ(damage, expected) << r.err;
  }
}

// The words of the program's diagnostics, worked out in-process on load
// statuses and animation records made by hand.
#include <allegro.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "frame_encoding.h"
#include "gif_anim.h"
#include "platform.h"

namespace {

// A failure after a whole header of a GIF file, unless `header_bytes` says
// the file ended sooner.
gif_load_status failed(gif_load_error error, int os_error = 0, size_t header_bytes = 13) {
  gif_load_status status;
  status.error = error;
  status.os_error = os_error;
  status.header.bytes_read = header_bytes;
  // The signature is six bytes long, so a file of 5 bytes cannot have matched it. With 6 or more
  // bytes it counts as matched, and a case that needs another signature has to clear the flag
  // afterwards.
  status.header.gif_signature = header_bytes >= 6;
  return status;
}

TEST(Diagnostics, LoadFailureCauses) {
  gif_load_status large = failed(gif_load_error::too_large);
  large.pixels_needed = 537062400;
  large.pixel_limit = 536870912;
  // Both pixel figures are left as the record starts them, so the cause has to fall back to
  // wording without numbers.
  gif_load_status large_unknown = failed(gif_load_error::too_large);
  // Eight bytes are enough for a signature, so failed() sets the flag and it is cleared here. That
  // keeps "wrong signature" apart from "too few bytes to hold one"; both must give the same cause.
  gif_load_status cut_other = failed(gif_load_error::truncated_header, 0, 8);
  cut_other.header.gif_signature = false;
  // Where a case carries an errno value, the expected cause is the system's English message for
  // it, as glibc words it. An os_error of 0 means no reason is known, and the cause is then worded
  // from the kind of error alone.
  const struct {
    const char *name;
    gif_load_status status;
    std::string cause;
  } cases[] = {
      {"no such file", failed(gif_load_error::cannot_open, ENOENT), "No such file or directory"},
      {"permission", failed(gif_load_error::cannot_open, EACCES), "Permission denied"},
      {"open, no reason", failed(gif_load_error::cannot_open), "cannot be opened"},
      {"directory", failed(gif_load_error::cannot_read, EISDIR), "Is a directory"},
      {"read error", failed(gif_load_error::cannot_read, EIO), "Input/output error"},
      {"read, no reason", failed(gif_load_error::cannot_read), "cannot be read"},
      {"empty", failed(gif_load_error::truncated_header, 0, 0), "the file is empty"},
      {"short, not a GIF", failed(gif_load_error::truncated_header, 0, 5),
       "not a GIF file (it does not start with \"GIF87a\" or \"GIF89a\"), and too short to be read as one"},
      {"short, another signature", cut_other,
       "not a GIF file (it does not start with \"GIF87a\" or \"GIF89a\"), and too short to be read as one"},
      {"GIF cut short", failed(gif_load_error::truncated_header),
       "cut short: it ends inside its GIF header, screen descriptor or global colour table"},
      {"too large", large,
       "too large: its logical screen and images need 537062400 pixels, more than the limit of 536870912"},
      {"too large, figures unknown", large_unknown,
       "too large: its logical screen and images need more pixels than the reader's limit"},
      {"no memory", failed(gif_load_error::no_memory), "not enough memory to read it"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(brundal_load_failure_cause(c.status), c.cause);
  }
}

TEST(Diagnostics, ShellWordsRunAsOneArgument) {
  EXPECT_EQ(brundal_shell_word("anim.gif"), "anim.gif");
  // None of these characters is special to the shell within such a word, so the name comes back
  // without quotes.
  EXPECT_EQ(brundal_shell_word("../some_dir/a-b+c,d=e@f%g:1.gif"), "../some_dir/a-b+c,d=e@f%g:1.gif");
  // Without the quotes an empty name would vanish from the command line instead of being passed as
  // an empty argument.
  EXPECT_EQ(brundal_shell_word(""), "''");
  EXPECT_EQ(brundal_shell_word("my anim.gif"), "'my anim.gif'");
  // Nothing can be escaped inside single quotes, so the quoted part is closed, an escaped quote is
  // added and a new quoted part is opened: 'it' then \' then 's.gif'.
  EXPECT_EQ(brundal_shell_word("it's.gif"), "'it'\\''s.gif'");
  // Single quotes rather than double ones, since $HOME would still be expanded inside double
  // quotes.
  EXPECT_EQ(brundal_shell_word("$HOME/*.gif"), "'$HOME/*.gif'");
  EXPECT_EQ(brundal_shell_word("a\nb"), "'a\nb'");
}

// An animation record as the reader makes it, with bitmaps of the library.
class built_anim {
 public:
  // The library is started here because frame() creates bitmaps. Every table begins as 256 black
  // colours of 3 bytes, so two tables are equal until colour() changes one of them; the tests on
  // differing tables count on that.
  built_anim(int width, int height, int num_palettes) {
    brundal_start_library();
    anim_.width = width;
    anim_.height = height;
    anim_.num_palettes = num_palettes;
    palettes_.assign(static_cast<size_t>(num_palettes), std::vector<uint8_t>(768, 0));
  }
  // The frame records only borrow their bitmaps; the list in bitmaps_ is what frees them, each one
  // once.
  ~built_anim() {
    for (BITMAP *bmp : bitmaps_) destroy_bitmap(bmp);
  }
  // A copy would destroy the same bitmaps a second time, and its record would still point into the
  // vectors of the object it was copied from.
  built_anim(const built_anim &) = delete;
  built_anim &operator=(const built_anim &) = delete;

  // Sets one table entry, stored as three bytes in a row: colour 7 takes bytes 21 to 23. The slot
  // must be below num_palettes and the index within 0 to 255, as neither is checked.
  void colour(int slot, int index, uint8_t r, uint8_t g, uint8_t b) {
    palettes_[static_cast<size_t>(slot)][static_cast<size_t>(3 * index)] = r;
    palettes_[static_cast<size_t>(slot)][static_cast<size_t>(3 * index + 1)] = g;
    palettes_[static_cast<size_t>(slot)][static_cast<size_t>(3 * index + 2)] = b;
  }
  // A frame of one colour index, at (x, y), w x h.
  void frame(int x, int y, int w, int h, int pal, int trans, int pixel = 1) {
    // The whole bitmap is filled with one index, so the frame shows exactly that colour, which is
    // colour 1 unless the caller says otherwise. A test can thus decide whether a difference
    // between two tables is visible in the frame.
    BITMAP *bmp = create_bitmap(w, h);
    clear_to_color(bmp, pixel);
    bitmaps_.push_back(bmp);
    gif_frame f{};
    f.pos[0] = static_cast<uint16_t>(x);
    f.pos[1] = static_cast<uint16_t>(y);
    f.w = static_cast<uint16_t>(w);
    f.h = static_cast<uint16_t>(h);
    // A `pal` of -1 stands for a frame without a table, and a `trans` of -1 for one that marks no
    // transparent colour.
    f.pal = pal;
    f.trans = trans;
    f.bmp = bmp;
    frames_.push_back(f);
  }
  // Joins the separate tables into one block and points the record at it and at the frames. Call
  // it after the last colour() and frame(): a later frame() may move the vector the record points
  // into, and later colours are not in the block until the next call.
  const gif_anim &anim() {
    flat_.clear();
    for (const auto &p : palettes_) flat_.insert(flat_.end(), p.begin(), p.end());
    anim_.num_frames = static_cast<int32_t>(frames_.size());
    anim_.frames = frames_.data();
    // The record wants rows of 768 bytes that follow each other without gaps, which a vector of
    // vectors does not give. In the joined block slot 2 starts at byte 1536.
    anim_.palettes = reinterpret_cast<uint8_t(*)[768]>(flat_.data());
    return anim_;
  }

 private:
  gif_anim anim_{};
  std::vector<gif_frame> frames_;
  std::vector<std::vector<uint8_t>> palettes_;
  std::vector<uint8_t> flat_;
  std::vector<BITMAP *> bitmaps_;
};

// The defaults describe a proper GIF file whose bare screen shows colour 0, run without a
// transparent index. A test passes only the facts it is about. The name "in.gif" comes back in the
// commands the warnings propose.
std::vector<std::string> warnings_for(built_anim &b, int bare = 0, int16_t transparent = -1,
                                      bool given = false, bool signature = true) {
  brundal_input_facts facts;
  facts.gif_signature = signature;
  facts.bare_screen_colour = bare;
  facts.transparent = transparent;
  facts.index_given = given;
  return brundal_input_warnings(b.anim(), facts, "in.gif");
}

TEST(Diagnostics, PlainAnimationGetsNoWarning) {
  built_anim b(4, 3, 1);
  for (int i = 0; i < 3; ++i) b.frame(0, 0, 4, 3, 0, -1);
  EXPECT_TRUE(warnings_for(b).empty());
  // With its transparent colour given, the one the screen shows bare.
  built_anim t(4, 3, 1);
  // Index 5 is given, is marked by every frame and is also what the bare screen shows, so nothing
  // is left to warn about.
  for (int i = 0; i < 3; ++i) t.frame(0, 0, 4, 3, 0, 5);
  EXPECT_TRUE(warnings_for(t, 5, 5, true).empty());
}

// How the warnings about tables, places and transparency end: the mode
// that shows the frames as the GIF shows them.
const std::string REMEDY = "; brundal --coalesce in.gif shows the frames as the GIF shows them";

TEST(Diagnostics, OwnTablesCountOnlyWhereTheyChangeTheColoursShown) {
  built_anim b(2, 2, 6);
  b.colour(0, 1, 10, 20, 30);
  b.colour(1, 1, 10, 20, 30);  // slot 1: the first table's colour 1, other colours elsewhere
  b.colour(1, 7, 99, 99, 99);
  b.colour(2, 1, 10, 20, 31);  // slot 2: colour 1 differs
  // No frame uses slots 3 to 5. Their colour 1 differs from the first table's, yet they must not
  // add to the count, which goes by frames and not by tables.
  for (int s = 3; s < 6; ++s) b.colour(s, 1, 200, 0, 0);
  b.frame(0, 0, 2, 2, 0, -1);   // 0: the first table
  b.frame(0, 0, 2, 2, 1, -1);   // 1: differs only in colour 7, which it does not show
  b.frame(0, 0, 2, 2, 2, -1);   // 2: differs in colour 1, which it shows
  b.frame(0, 0, 2, 2, -1, -1);  // 3: no table at all
  // The same table as frame 1, but in colour 7 it holds 99, 99, 99 where the first table is black.
  // The outcome therefore hangs on the pixels of each frame, not on the slot alone.
  b.frame(0, 0, 2, 2, 1, -1, 7);  // 4: slot 1 again, now showing colour 7
  const std::vector<std::string> one = warnings_for(b);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0],
            "warning: 2 frames carry their own colour table (frames 2, 4) but are re-coloured through the first "
            "table, so colours come out wrong where the tables differ" + REMEDY);

  // One frame alone changes the grammar throughout: "frame carries its own" and "is re-coloured".
  built_anim single(2, 2, 2);
  single.colour(1, 1, 1, 1, 1);
  single.frame(0, 0, 2, 2, 0, -1);
  single.frame(0, 0, 2, 2, 1, -1);
  EXPECT_EQ(warnings_for(single),
            std::vector<std::string>{"warning: 1 frame carries its own colour table (frame 1) but is re-coloured "
                                     "through the first table, so colours come out wrong where the tables differ" +
                                     REMEDY});

  // Each of the eight later tables has its own green value, 1 to 8, against black in the first.
  // The warning lists five frame numbers and sums up the rest, 8 - 5 = 3, as "3 more".
  built_anim many(2, 2, 9);
  for (int s = 1; s < 9; ++s) many.colour(s, 1, 0, static_cast<uint8_t>(s), 0);
  many.frame(0, 0, 2, 2, 0, -1);
  for (int s = 1; s < 9; ++s) many.frame(0, 0, 2, 2, s, -1);
  EXPECT_EQ(warnings_for(many),
            std::vector<std::string>{"warning: 8 frames carry their own colour table (frames 1, 2, 3, 4, 5 and 3 "
                                     "more) but are re-coloured through the first table, so colours come out "
                                     "wrong where the tables differ" + REMEDY});
}

TEST(Diagnostics, PlacementNamesTheFirstImageOffTheScreen) {
  // Each row departs from the 4x3 screen at (0,0) in one respect only, so an offset or a size has
  // to be enough by itself.
  const struct {
    const char *name;
    int x, y, w, h;
  } off_screen[] = {{"offset in x", 1, 0, 4, 3}, {"offset in y", 0, 2, 4, 3}, {"narrower", 0, 0, 3, 3},
                    {"lower", 0, 0, 4, 2},       {"larger", 0, 0, 5, 3}};
  for (const auto &c : off_screen) {
    SCOPED_TRACE(c.name);
    built_anim b(4, 3, 1);
    // Images that fill the screen stand before and after the odd one, so the warning must find
    // frame 1 and count it alone.
    b.frame(0, 0, 4, 3, 0, -1);
    b.frame(c.x, c.y, c.w, c.h, 0, -1);
    b.frame(0, 0, 4, 3, 0, -1);
    EXPECT_EQ(warnings_for(b),
              std::vector<std::string>{"warning: 1 image is not the logical screen's 4x3 at (0,0) (frame 1: " +
                                       std::to_string(c.w) + "x" + std::to_string(c.h) + " at (" +
                                       std::to_string(c.x) + "," + std::to_string(c.y) +
                                       ")); each is written at its own size from (0,0), not where it sits on "
                                       "the screen" + REMEDY});
  }
  built_anim b(10, 8, 1);
  b.frame(0, 0, 10, 8, 0, -1);
  b.frame(3, 4, 2, 2, 0, -1);
  // This image starts at (0,0) but is too small, so it raises the count to 2. Only the first such
  // image, frame 1, is described.
  b.frame(0, 0, 1, 1, 0, -1);
  EXPECT_EQ(warnings_for(b),
            std::vector<std::string>{"warning: 2 images are not the logical screen's 10x8 at (0,0) (frame 1: 2x2 "
                                     "at (3,4)); each is written at its own size from (0,0), not where it sits on "
                                     "the screen" + REMEDY});
}

TEST(Diagnostics, TransparencyProposesTheColourTheBareScreenShows) {
  const std::string no_index =
      "warning: 2 frames mark colour 5 as transparent, but no transparent index was given, so no pixel is "
      "transparent";
  // Used when the bare screen shows colour 0 though the frames mark colour 5. The proposed index
  // is then 0, and the text has to say that opaque pixels of colour 0 become transparent with it.
  const std::string other_bare =
      "; where they leave the screen bare it shows colour 0, not colour 5; to make that transparent, with every "
      "opaque pixel of colour 0: brundal in.gif 0";
  // A `bare` of -1 means the bare screen's colour is not known; the marked colour is then
  // proposed. A given index outside 0 to 255, such as -1 or 300, is taken as a wish for no
  // transparency and brings no warning.
  const struct {
    const char *name;
    int bare;
    int16_t transparent;
    bool given;
    std::string warning;  // empty: none
  } cases[] = {
      {"no index, bare screen of the marked colour", 5, -1, false,
       no_index + "; to make those pixels transparent: brundal in.gif 5"},
      {"no index, bare screen unknown", -1, -1, false, no_index + "; to make those pixels transparent: brundal in.gif 5"},
      {"no index, bare screen of another colour", 0, -1, false, no_index + other_bare},
      {"an index that means none, -1", 5, -1, true, ""},
      {"an index that means none, 300", 5, 300, true, ""},
      {"the marked index", 5, 5, true, ""},
      {"the bare screen's colour", 0, 0, true, ""},
      {"the marked index, bare screen unknown", -1, 5, true, ""},
      {"another index", 5, 7, true,
       "warning: transparent index 7 was given, but 2 frames mark colour 5 as transparent; to make those pixels "
       "transparent: brundal in.gif 5"},
      {"another index, bare screen unknown", -1, 7, true,
       "warning: transparent index 7 was given, but 2 frames mark colour 5 as transparent; to make those pixels "
       "transparent: brundal in.gif 5"},
      {"the marked index, bare screen of another colour", 0, 5, true,
       "warning: transparent index 5 is the colour 2 frames mark as transparent, but where they leave the screen "
       "bare it shows colour 0, not colour 5; to make that transparent, with every opaque pixel of colour 0: "
       "brundal in.gif 0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    built_anim b(4, 3, 1);
    b.frame(0, 0, 4, 3, 0, 5);
    // This frame marks nothing, so the warnings must speak of 2 frames, not 3.
    b.frame(0, 0, 4, 3, 0, -1);
    b.frame(0, 0, 4, 3, 0, 5);
    const std::vector<std::string> warnings = warnings_for(b, c.bare, c.transparent, c.given);
    // REMEDY is added only to a warning that is expected; an empty text stands for an empty list,
    // not for a line with the remedy alone.
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning + REMEDY});
  }

  // Frames that mark different colours: the one most of them mark.
  built_anim mixed(4, 3, 1);
  // Colour 4 is marked three times and colour 9 twice, which makes 5 marking frames of the 6. The
  // first frame marks 9, so taking the first mark instead of the commonest would fail here.
  for (int t : {9, 4, 4, -1, 9, 4}) mixed.frame(0, 0, 4, 3, 0, t);
  EXPECT_EQ(warnings_for(mixed, 4),
            std::vector<std::string>{"warning: 5 frames mark a transparent colour (colour 4 in 3 of them), but no "
                                     "transparent index was given, so no pixel is transparent; to make those "
                                     "pixels transparent: brundal in.gif 4" + REMEDY});
  // Giving the commonest colour is enough, even though two frames mark colour 9.
  EXPECT_TRUE(warnings_for(mixed, 4, 4, true).empty());
}

// One animation earns every kind at once: a wrong signature, tables that differ in the colour
// shown, images off the screen and a marked colour with no index given. The order checked is the
// order of these four.
TEST(Diagnostics, WarningsComeOnePerKindInOrder) {
  built_anim b(4, 3, 2);
  b.colour(1, 1, 1, 2, 3);
  b.frame(0, 0, 4, 3, 0, 2);
  b.frame(1, 1, 2, 2, 1, 2);
  b.frame(2, 1, 2, 2, 1, 2);
  const std::vector<std::string> warnings = warnings_for(b, 2, -1, false, /*signature=*/false);
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[0], "warning: not a GIF file (it does not start with \"GIF87a\" or \"GIF89a\"); read as one "
                         "all the same");
  // rfind() with position 0 can match only at the very start, so this tests a prefix; the full
  // wording is checked in the tests above.
  EXPECT_EQ(warnings[1].rfind("warning: 2 frames carry their own colour table (frames 1, 2)", 0), 0u) << warnings[1];
  EXPECT_EQ(warnings[2].rfind("warning: 2 images are not the logical screen's 4x3", 0), 0u) << warnings[2];
  EXPECT_EQ(warnings[3].rfind("warning: 3 frames mark colour 2 as transparent", 0), 0u) << warnings[3];
}

// A stage that fails gives its line on standard output, as it always has,
// and its cause for the report on standard error.
TEST(Diagnostics, FailedStageGivesItsCause) {
  built_anim b(2, 2, 1);
  b.frame(0, 0, 2, 2, 0, -1);
  // This copies the record but not what it points to. The frame's bitmap is still the one `b`
  // owns, so the change of width below reaches it too.
  gif_anim anim = b.anim();
  BITMAP *bmp = anim.frames[0].bmp;
  const int width = bmp->w;
  bmp->w = -1;  // a size no stage accepts
  RGB target[256] = {};
  std::string why;
  testing::internal::CaptureStdout();
  const bool ok = brundal_encode(anim, target, -1, 1, &why);
  // Fetching the text also ends the capture, so it comes before the checks and their messages.
  const std::string out = testing::internal::GetCapturedStdout();
  // The width is put back before `b` goes out of scope and hands the bitmap to destroy_bitmap().
  bmp->w = width;
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, "error in quorvel_find_boxes()\n");
  EXPECT_EQ(why, "the encoder stage quorvel_find_boxes() failed");
}

}  // namespace

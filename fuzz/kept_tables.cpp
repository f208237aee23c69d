// What the encoder and pipeline targets take from memory rather than work
// out again (the linker's --wrap; see CMakeLists.txt): the table stage,
// quorvel_map_img2dcc, and two steps of the dithering stage's set-up that
// only read its tables. The tables depend only on the context's colour
// set-up (palettes, usable flags, transparent index), and the later stages
// only read them. Building them takes longer than the rest of a small job,
// while most inputs share their set-up with inputs run before. So the
// tables of the last 256 set-ups are kept, with what the two steps made of
// them: a context whose set-up is kept gets them copied in (nothing is
// copied when it already holds them), any other runs the real stage, from
// the tables a fresh context holds, and has its result kept.
//
// What a caller must do: leave the tables of its context (the squared ones,
// dist, absdist, nearest) to the stage, changing only the fields before
// them between runs. A context other than the last one the real stage ran
// on always gets the real stage.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "quorvel.h"
#include "target_search.h"

namespace {

// Everything of the context that the table stage reads besides the squared
// tables, which are the same for every set-up.
struct colour_setup {
  uint8_t src_palette[256][3];
  int16_t transparent;
  uint8_t dst_palette[256][3];
  uint8_t usable[256];
};

struct kept_entry {
  bool valid = false;
  uint64_t last_used = 0;
  // What the dithering stage makes of these tables on every call: its bound
  // (-1: not asked yet) and its list of usable target colours.
  int errors_cannot_wrap = -1;
  bool colors_known = false;
  quorvel_target_colors colors;
  colour_setup setup;
  uint32_t dist[256][256];
  uint32_t absdist[256][256];
  uint8_t nearest[256];
};

// The tables are the context's tail: everything before the squared tables
// is the caller's, everything from them on the stage's.
constexpr size_t TABLES_SIZE = sizeof(quorvel_context::sq_red) + sizeof(quorvel_context::sq_green) +
                               sizeof(quorvel_context::sq_blue) + sizeof(quorvel_context::dist) +
                               sizeof(quorvel_context::absdist) +
                               sizeof(quorvel_context::nearest);
static_assert(sizeof(quorvel_context) - offsetof(quorvel_context, sq_red) - TABLES_SIZE <
                  alignof(quorvel_context),
              "the squared-difference and distance tables end the context");

// 256 set-ups of about 512 KB each, in sets of four picked by FNV-1a over
// the set-up's bytes; a new set-up replaces the one of its set used longest
// ago.
constexpr size_t NUM_ENTRIES = 256;
constexpr size_t WAYS = 4;

struct store {
  std::unique_ptr<kept_entry[]> entries{new kept_entry[NUM_ENTRIES]};
  uint64_t clock = 0;
  // The context whose squared tables a real run of the stage has made, and
  // the entry whose tables it holds now (null when none is known).
  const quorvel_context *context_with_squares = nullptr;
  kept_entry *in_context = nullptr;
};

store &the_store() {
  static store s;
  return s;
}

colour_setup setup_of(const quorvel_context &context) {
  colour_setup setup{};
  std::memcpy(setup.src_palette, context.src_palette, sizeof setup.src_palette);
  setup.transparent = context.transparent;
  std::memcpy(setup.dst_palette, context.dst_palette, sizeof setup.dst_palette);
  std::memcpy(setup.usable, context.usable, sizeof setup.usable);
  return setup;
}

bool same_setup(const colour_setup &a, const colour_setup &b) {
  return a.transparent == b.transparent &&
         std::memcmp(a.src_palette, b.src_palette, sizeof a.src_palette) == 0 &&
         std::memcmp(a.dst_palette, b.dst_palette, sizeof a.dst_palette) == 0 &&
         std::memcmp(a.usable, b.usable, sizeof a.usable) == 0;
}

// The entry holding this set-up, or the one to replace by it.
kept_entry &entry_for(store &s, const colour_setup &setup) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(&setup);
  uint64_t hash = 14695981039346656037u;
  for (size_t i = 0; i < sizeof setup; ++i) hash = (hash ^ bytes[i]) * 1099511628211u;
  kept_entry *set = s.entries.get() + hash % (NUM_ENTRIES / WAYS) * WAYS;
  kept_entry *chosen = set;
  for (kept_entry *way = set; way != set + WAYS; ++way) {
    if (way->valid && same_setup(way->setup, setup)) {
      chosen = way;
      break;
    }
    if (way->last_used < chosen->last_used) chosen = way;
  }
  chosen->last_used = ++s.clock;
  return *chosen;
}

}  // namespace

// The C++ names, as the linker's --wrap sees them (see CMakeLists.txt):
// calls to the stage reach stage_from_memory, which reaches the real stage
// as real_stage. Two steps of the dithering stage's set-up also depend only
// on the tables and scan them whole on every call: the check that no cell's
// error sum can pass 32 bits (absdist) and the list of usable target
// colours with the check of the squared tables; calls to them reach
// bound_from_memory and colors_from_memory.
#define BRUNDAL_STAGE_SYMBOL "_Z19quorvel_map_img2dccP15quorvel_context"
#define BRUNDAL_BOUND_SYMBOL "_Z26quorvel_errors_cannot_wrapPK15quorvel_context"
#define BRUNDAL_COLORS_SYMBOL "_Z26quorvel_target_colors_initP21quorvel_target_colorsPK15quorvel_context"
int16_t real_stage(quorvel_context *context) __asm__("__real_" BRUNDAL_STAGE_SYMBOL);
int16_t stage_from_memory(quorvel_context *context) __asm__("__wrap_" BRUNDAL_STAGE_SYMBOL);
bool real_bound(const quorvel_context *context) __asm__("__real_" BRUNDAL_BOUND_SYMBOL);
bool bound_from_memory(const quorvel_context *context) __asm__("__wrap_" BRUNDAL_BOUND_SYMBOL);
void real_colors(quorvel_target_colors *colors, const quorvel_context *context) __asm__(
    "__real_" BRUNDAL_COLORS_SYMBOL);
void colors_from_memory(quorvel_target_colors *colors, const quorvel_context *context) __asm__(
    "__wrap_" BRUNDAL_COLORS_SYMBOL);

// The entry whose tables `context` holds, or null.
kept_entry *entry_in(const quorvel_context *context) {
  store &s = the_store();
  return context != nullptr && context == s.context_with_squares ? s.in_context : nullptr;
}

void colors_from_memory(quorvel_target_colors *colors, const quorvel_context *context) {
  kept_entry *entry = entry_in(context);
  if (entry == nullptr) return real_colors(colors, context);
  if (!entry->colors_known) {
    real_colors(&entry->colors, context);
    entry->colors_known = true;
  }
  *colors = entry->colors;
}

// The bound depends only on absdist: for a context that holds a kept
// entry's tables it is asked once per entry.
bool bound_from_memory(const quorvel_context *context) {
  kept_entry *entry = entry_in(context);
  if (entry == nullptr) return real_bound(context);
  if (entry->errors_cannot_wrap < 0) entry->errors_cannot_wrap = real_bound(context) ? 1 : 0;
  return entry->errors_cannot_wrap == 1;
}

int16_t stage_from_memory(quorvel_context *context) {
  if (context == nullptr) return real_stage(context);
  store &s = the_store();
  const colour_setup setup = setup_of(*context);
  kept_entry &entry = entry_for(s, setup);
  if (entry.valid && same_setup(entry.setup, setup) && s.context_with_squares == context) {
    if (s.in_context != &entry) {
      std::memcpy(context->dist, entry.dist, sizeof entry.dist);
      std::memcpy(context->absdist, entry.absdist, sizeof entry.absdist);
      std::memcpy(context->nearest, entry.nearest, sizeof entry.nearest);
      s.in_context = &entry;
    }
    return 0;
  }
  // The tables as a fresh process's context holds them before the stage:
  // the stage leaves the columns of unusable colours as they were.
  std::memset(context->dist, 0, sizeof context->dist);
  std::memset(context->absdist, 0, sizeof context->absdist);
  std::memset(context->nearest, 0, sizeof context->nearest);
  s.in_context = nullptr;
  const int16_t status = real_stage(context);
  if (status != 0) return status;
  s.context_with_squares = context;
  entry.valid = true;
  entry.errors_cannot_wrap = -1;
  entry.colors_known = false;
  entry.setup = setup;
  std::memcpy(entry.dist, context->dist, sizeof entry.dist);
  std::memcpy(entry.absdist, context->absdist, sizeof entry.absdist);
  std::memcpy(entry.nearest, context->nearest, sizeof entry.nearest);
  s.in_context = &entry;
  return 0;
}

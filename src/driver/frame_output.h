// Writing the re-coloured frames as "gif_frame%03i.pcx" files.
#ifndef BRUNDAL_FRAME_OUTPUT_H
#define BRUNDAL_FRAME_OUTPUT_H

#include "run_plan.h"

struct gif_anim;
struct RGB;

// Saves every frame with the target palette (256 colours of 6-bit channels).
// The encoder's PCX writer fills a buffer in memory from the frame's rows;
// each frame then goes in one write to a temporary file that replaces its final name only once it
// is whole. A frame that cannot be written is reported on standard error
// and the others are still written; the result is then false. The run
// stops itself where a test of interrupts asks it to (`stops`).
bool brundal_save_frames(const gif_anim &anim, const RGB *target,
                         const brundal_test_stops &stops = brundal_test_stops{});

#endif

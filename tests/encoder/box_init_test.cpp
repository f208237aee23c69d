/*
 * Checks that resetting a box rejects null and overwrites all six fields.
 */
#include <gtest/gtest.h>

#include <climits>

#include "quorvel.h"

TEST(InitBox, NullFailsAndValidBoxBecomesEmpty) {
  EXPECT_EQ(quorvel_init_box(nullptr), -1);
  // Nonzero everywhere, so a field left unwritten shows.
  quorvel_box box{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(quorvel_init_box(&box), 0);
  // Inverted limits let the first min/max merge set each edge.
  EXPECT_EQ(box.xmin, INT_MAX);
  EXPECT_EQ(box.ymin, INT_MAX);
  EXPECT_EQ(box.xmax, INT_MIN);
  EXPECT_EQ(box.ymax, INT_MIN);
  EXPECT_EQ(box.width, 0);
  EXPECT_EQ(box.height, 0);
}

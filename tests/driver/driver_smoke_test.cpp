/*
 * Checks how a run without arguments ends: the usage line on standard output and exit status 1.
 */
#include <gtest/gtest.h>

#include "test_support.h"

using test_support::run_program;

TEST(Driver, NoArgumentPrintsUsageOnlyAndFails) {
  const std::string dir = test_support::make_temp_dir();
  const auto r = run_program({test_support::brundal_binary()}, dir, 30);
  EXPECT_EQ(r.out, "syntaxe : brundal.exe <file.gif>\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

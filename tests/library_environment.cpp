// Starts the graphics library before any test of the suite runs: the reader
// makes memory bitmaps and starts nothing itself, as the program's driver
// starts the library before the first load.
#include <gtest/gtest.h>

#include "platform.h"

namespace {

class library_environment : public ::testing::Environment {
 public:
  void SetUp() override { brundal_start_library(); }
};

const ::testing::Environment *const registered =
    ::testing::AddGlobalTestEnvironment(new library_environment);

}  // namespace

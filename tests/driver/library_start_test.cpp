// The graphics library's start as the program makes it: its settings are its
// defaults, whatever configuration files lie where the library would look.
#include <allegro.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform.h"
#include "test_support.h"

namespace {

std::vector<unsigned char> bytes_of(const std::string &text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

// The library looks in the home folder for both of these names; a setting
// found in either would be given back by get_config_string.
TEST(LibraryStart, ReadsNoConfigurationFile) {
  // The start is once per process: ctest runs each test in a process of its
  // own, and a run of the whole suite in one process may have started it.
  if (system_driver != nullptr) GTEST_SKIP() << "the library was started before this test";
  const std::string home = test_support::make_temp_dir();
  const std::vector<unsigned char> settings =
      bytes_of("[system]\nbrundal_marker = found\n[language]\n");
  test_support::write_file(home + "/allegro.cfg", settings);
  test_support::write_file(home + "/.allegrorc", settings);
  const char *old_home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  const std::string kept_home = old_home != nullptr ? old_home : "";
  ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);  // NOLINT(concurrency-mt-unsafe)

  brundal_start_library();
  const char *marker = get_config_string("system", "brundal_marker", nullptr);

  if (old_home != nullptr)
    setenv("HOME", kept_home.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  else
    unsetenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  ASSERT_NE(system_driver, nullptr);
  EXPECT_EQ(marker, nullptr) << "the library read a configuration file of the home folder";
}

}  // namespace

// The platform layer's words for an errno value: strerror's, on any thread.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"

namespace {

// Values the program reports, 0, and values no system defines (whose text
// the C library makes up in a buffer).
const int ERRORS[] = {ENOENT, EACCES, EISDIR, EIO, ENOSPC, EROFS, EMFILE, ENAMETOOLONG, 0, -1, 100000};

TEST(ErrorText, SaysWhatStrerrorSays) {
  for (const int error : ERRORS)
    EXPECT_EQ(brundal_error_text(error), std::string(std::strerror(error))) << "errno " << error;
}

TEST(ErrorText, ManyThreadsAtOnceEachGetTheirOwnWords) {
  std::vector<std::string> want;
  for (const int error : ERRORS) want.emplace_back(std::strerror(error));
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t)
    threads.emplace_back([&want, &wrong, t] {
      for (int round = 0; round < 500; ++round)
        for (size_t i = 0; i < want.size(); ++i)
          wrong[t] += brundal_error_text(ERRORS[i]) != want[i];
    });
  for (std::thread &thread : threads) thread.join();
  for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace

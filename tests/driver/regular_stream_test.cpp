// The GIF's one open: brundal_open_regular_stream opens a path once, without
// waiting on a FIFO or a device, checks what it opened and reads from that
// same open file, whatever the path names afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"
#include "test_support.h"

namespace {

std::vector<unsigned char> read_rest(std::FILE *stream) {
  std::vector<unsigned char> bytes;
  for (int c = std::fgetc(stream); c != EOF; c = std::fgetc(stream))
    bytes.push_back(static_cast<unsigned char>(c));
  return bytes;
}

TEST(RegularStream, RefusesWhatIsNoRegularFileWithoutWaiting) {
  const std::string dir = test_support::make_temp_dir();
  ASSERT_EQ(mkfifo((dir + "/fifo.gif").c_str(), 0600), 0) << std::strerror(errno);
  ASSERT_EQ(mkdir((dir + "/folder.gif").c_str(), 0700), 0) << std::strerror(errno);
  const struct {
    std::string path;
    const char *cause;
  } cases[] = {
      {dir + "/fifo.gif", "Not a regular file"},  // no writer: a blocking open would wait
      {"/dev/null", "Not a regular file"},
      {dir + "/folder.gif", "Is a directory"},
      {dir + "/missing.gif", "No such file or directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    std::string cause;
    std::FILE *stream = brundal_open_regular_stream(c.path.c_str(), &cause);
    EXPECT_EQ(stream, nullptr);
    if (stream != nullptr) std::fclose(stream);
    EXPECT_EQ(cause, c.cause);
  }
}

// Once open, the stream reads the file that was checked: a FIFO put in its
// place under the same name is never opened, so the reads cannot wait on it.
TEST(RegularStream, ReadsTheFileItCheckedEvenAfterThePathChanges) {
  const std::string dir = test_support::make_temp_dir();
  const std::string path = dir + "/anim.gif";
  const std::vector<unsigned char> bytes = {'G', 'I', 'F', '8', '9', 'a', 0, 0xFF, 0x3B};
  test_support::write_file(path, bytes);
  std::string cause;
  std::FILE *stream = brundal_open_regular_stream(path.c_str(), &cause);
  ASSERT_NE(stream, nullptr) << cause;
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  EXPECT_EQ(read_rest(stream), bytes);
  // The loader walks the file twice: the stream goes back to its start.
  ASSERT_EQ(std::fseek(stream, 0, SEEK_SET), 0);
  EXPECT_EQ(read_rest(stream), bytes);
  std::fclose(stream);
}

}  // namespace

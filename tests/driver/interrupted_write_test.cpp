// A write that a signal cuts short before any byte went out fails with
// EINTR; the frame writer's write loop tries again, so the frame is whole.
// The moment is made certain: a pipe that is full blocks the writer inside
// write(), where the test sees it (in /proc) before sending the signal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"

namespace {

std::atomic<int> g_signals_seen{0};
void count_signal(int) { g_signals_seen.fetch_add(1); }

// The system call thread `tid` of this process is in, or -1 when it runs
// (or is gone).
long syscall_of_thread(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return -1;
  return number;
}

template <typename Condition>
bool wait_until(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Fills the pipe to its last byte, so that the next write waits for room
// without writing anything.
size_t fill_pipe(int write_end) {
  const int flags = fcntl(write_end, F_GETFL);
  fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
  size_t filled = 0;
  const unsigned char byte = 0xA5;
  while (write(write_end, &byte, 1) == 1) ++filled;
  fcntl(write_end, F_SETFL, flags);
  return filled;
}

}  // namespace

TEST(InterruptedWrite, ASignalBeforeAnyByteIsWrittenDoesNotLoseTheWrite) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const size_t prefilled = fill_pipe(ends[1]);
  ASSERT_GT(prefilled, 0u);

  // No SA_RESTART: the interrupted write returns -1 with EINTR.
  struct sigaction action {}, previous {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  g_signals_seen.store(0);

  std::vector<unsigned char> frame(100000);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(i * 7 + i / 251);
  std::atomic<pid_t> writer_tid{0};
  std::atomic<int> written{-1};  // -1 while the writer runs, then 0 or 1
  std::thread writer([&] {
    writer_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
    written.store(brundal_write_all(ends[1], frame.data(), frame.size()) ? 1 : 0);
  });
  const pthread_t writer_thread = writer.native_handle();
  ASSERT_TRUE(wait_until([&] { return writer_tid.load() != 0; }));
  const pid_t tid = writer_tid.load();
  ASSERT_TRUE(wait_until([&] { return syscall_of_thread(tid) == SYS_write; }));
  pthread_kill(writer_thread, SIGUSR1);
  ASSERT_TRUE(wait_until([&] { return g_signals_seen.load() == 1; }));
  // The loop either waits in write() again or has given up.
  ASSERT_TRUE(wait_until([&] { return written.load() >= 0 || syscall_of_thread(tid) == SYS_write; }));

  std::vector<unsigned char> received;
  unsigned char buffer[65536];
  // Everything, or what was there before when the writer gave up.
  while (received.size() < prefilled + frame.size() && !(written.load() == 0 && received.size() >= prefilled)) {
    const ssize_t n = read(ends[0], buffer, sizeof buffer);
    if (n <= 0) break;
    received.insert(received.end(), buffer, buffer + n);
  }
  writer.join();
  close(ends[1]);
  close(ends[0]);
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(written.load(), 1) << "the write loop gave up after the signal";
  ASSERT_EQ(received.size(), prefilled + frame.size());
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), received.begin() + static_cast<std::ptrdiff_t>(prefilled)));
}

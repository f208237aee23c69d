// The row pool: every row of every job is run exactly once, by a worker the
// pool has, and what the rows wrote is there when the job returns; rows go
// to other threads when the caller is held up; a pool without threads, or
// stopped, runs the rows on the caller's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "row_pool.h"

namespace {

// What each row saw; every entry is written by its row alone.
struct tally {
  std::vector<uint32_t> runs;
  std::vector<uint32_t> worker_of;
  std::vector<std::thread::id> thread_of;
  std::vector<uint32_t> turn;  // the order in which the rows ran
  std::atomic<uint32_t> turns{0};
  std::atomic<uint32_t> done{0};
  bool hold_up_worker_0 = false;
};

// Holds the caller's thread until every other row of the job is done: a
// pool whose other threads take no rows from the caller's share stays here
// until the deadline, which fails the test instead of hanging it.
void wait_for_the_other_rows(const tally &t) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (t.done.load() + 1 < t.runs.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void count_row(const void *job, uint32_t worker, uint32_t row) {
  tally &t = *static_cast<tally *>(const_cast<void *>(job));
  ++t.runs[row];
  t.worker_of[row] = worker;
  t.thread_of[row] = std::this_thread::get_id();
  t.turn[row] = t.turns++;
  if (t.hold_up_worker_0 && worker == 0) wait_for_the_other_rows(t);
  ++t.done;
}

void run_job(quorvel_row_pool *pool, uint32_t rows, tally *t, bool hold_up = false) {
  t->runs.assign(rows, 0);
  t->worker_of.assign(rows, 0);
  t->thread_of.assign(rows, std::thread::id());
  t->turn.assign(rows, 0);
  t->turns = 0;
  t->done = 0;
  t->hold_up_worker_0 = hold_up;
  quorvel_row_pool_run(pool, {count_row, t, rows});
}

TEST(RowPool, EveryRowOnceForJobAfterJob) {
  quorvel_row_pool pool;
  const uint32_t workers = quorvel_row_pool_start(&pool, 5);
  ASSERT_GE(workers, 1u);
  ASSERT_LE(workers, 5u);
  for (uint32_t job = 0; job < 2000; ++job) {
    const uint32_t rows = job % 37;  // 0, 1 and short jobs among longer ones
    tally t;
    run_job(&pool, rows, &t);
    for (uint32_t r = 0; r < rows; ++r) {
      ASSERT_EQ(t.runs[r], 1u) << "job " << job << ", row " << r;
      ASSERT_LE(t.worker_of[r], workers) << "job " << job << ", row " << r;
    }
  }
}

TEST(RowPool, OtherThreadsTakeRowsWhileTheCallerIsHeldUp) {
  // The caller's thread is held on the first row it takes until the pool's
  // threads have run all the others, from their own ranges and from the
  // caller's: however the threads are scheduled, the caller runs at most one.
  quorvel_row_pool pool;
  ASSERT_EQ(quorvel_row_pool_start(&pool, 3), 3u);
  tally t;
  run_job(&pool, 64, &t, true);
  std::set<uint32_t> workers;
  std::set<std::thread::id> threads;
  uint32_t by_caller = 0;
  for (uint32_t r = 0; r < 64; ++r) {
    EXPECT_EQ(t.runs[r], 1u);
    workers.insert(t.worker_of[r]);
    threads.insert(t.thread_of[r]);
    if (t.worker_of[r] == 0) {
      EXPECT_EQ(t.thread_of[r], std::this_thread::get_id());
      ++by_caller;
    }
  }
  EXPECT_EQ(workers.size(), threads.size());
  EXPECT_LE(by_caller, 1u);
  EXPECT_EQ(t.done.load(), 64u);
}

// The start hook is told of each of the pool's threads once, on the
// calling thread, as it is made: with its worker number, which the rows
// that thread takes then carry.
struct made_log {
  std::vector<std::pair<uint32_t, std::thread::id>> calls;
  std::vector<std::thread::id> callers;
};

void note_made(void *user, uint32_t worker, std::thread &thread) {
  made_log &log = *static_cast<made_log *>(user);
  log.calls.emplace_back(worker, thread.get_id());
  log.callers.push_back(std::this_thread::get_id());
}

TEST(RowPool, TheStartHookIsToldOfEachThreadAsItIsMade) {
  made_log log;
  tally t;
  {
    quorvel_row_pool pool;
    const uint32_t workers = quorvel_row_pool_start(&pool, 4, true, nullptr, {note_made, &log});
    ASSERT_EQ(workers, 4u);
    run_job(&pool, 400, &t);
  }
  std::set<uint32_t> numbers;
  std::set<std::thread::id> threads;
  for (const auto &call : log.calls) {
    numbers.insert(call.first);
    threads.insert(call.second);
    EXPECT_NE(call.second, std::this_thread::get_id());
  }
  for (const std::thread::id &caller : log.callers) EXPECT_EQ(caller, std::this_thread::get_id());
  EXPECT_EQ(log.calls.size(), 4u);
  EXPECT_EQ(numbers, (std::set<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(threads.size(), 4u);
  for (uint32_t r = 0; r < 400; ++r) {
    if (t.worker_of[r] == 0) continue;
    bool same_thread = false;
    for (const auto &call : log.calls)
      same_thread = same_thread || (call.first == t.worker_of[r] && call.second == t.thread_of[r]);
    EXPECT_TRUE(same_thread) << "row " << r;
  }
}

TEST(RowPool, WithoutThreadsTheCallerRunsEveryRowInOrder) {
  quorvel_row_pool idle;
  EXPECT_EQ(quorvel_row_pool_start(&idle, 0), 0u);
  quorvel_row_pool stopped;
  quorvel_row_pool_start(&stopped, 2);
  quorvel_row_pool_stop(&stopped);
  for (quorvel_row_pool *pool : {&idle, &stopped}) {
    tally t;
    run_job(pool, 10, &t);
    for (uint32_t r = 0; r < 10; ++r) {
      EXPECT_EQ(t.runs[r], 1u);
      EXPECT_EQ(t.turn[r], r);
      EXPECT_EQ(t.worker_of[r], 0u);
      EXPECT_EQ(t.thread_of[r], std::this_thread::get_id());
    }
  }
}

// Tasks outlive the job of the moment: a pool's thread runs one while the
// caller goes on with the next job, every task runs once, and all have run
// when the caller finishes them.
struct task_tally {
  std::vector<std::atomic<int>> runs;
  std::vector<std::atomic<uint32_t>> worker_of;
  std::atomic<bool> first_started{false}, job_done{false}, first_saw_job{false};
  explicit task_tally(size_t n) : runs(n), worker_of(n) {}
};

bool wait_for(const std::atomic<bool> &flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!flag.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag.load();
}

void count_task(const void *tasks, uint32_t worker, uint32_t task) {
  task_tally &t = *static_cast<task_tally *>(const_cast<void *>(tasks));
  ++t.runs[task];
  t.worker_of[task] = worker;
  if (task == 0) {
    t.first_started = true;
    t.first_saw_job = wait_for(t.job_done);
  }
}

TEST(RowPool, TasksRunBesideLaterJobs) {
  task_tally t(40);
  const quorvel_row_tasks tasks{count_task, &t, 40};
  quorvel_row_pool pool;
  ASSERT_EQ(quorvel_row_pool_start(&pool, 3, true, &tasks), 3u);
  quorvel_row_pool_push_task(&pool, 0);
  ASSERT_TRUE(wait_for(t.first_started));
  // Task 0 holds one thread until this job is done: the others take its rows.
  tally rows;
  run_job(&pool, 50, &rows);
  t.job_done = true;
  for (uint32_t task = 1; task < 40; ++task) {
    quorvel_row_pool_push_task(&pool, task);
    if (task % 7 == 0) run_job(&pool, task, &rows);
  }
  quorvel_row_pool_finish_tasks(&pool);
  for (uint32_t task = 0; task < 40; ++task) EXPECT_EQ(t.runs[task].load(), 1) << "task " << task;
  EXPECT_TRUE(t.first_saw_job.load());
  EXPECT_NE(t.worker_of[0].load(), 0u);
}

TEST(RowPool, WithoutThreadsATaskRunsAtOnce) {
  task_tally t(3);
  const quorvel_row_tasks tasks{count_task, &t, 3};
  quorvel_row_pool pool;
  EXPECT_EQ(quorvel_row_pool_start(&pool, 0, true, &tasks), 0u);
  t.job_done = true;
  for (uint32_t task = 0; task < 3; ++task) {
    quorvel_row_pool_push_task(&pool, task);
    EXPECT_EQ(t.runs[task].load(), 1);
    EXPECT_EQ(t.worker_of[task].load(), 0u);
  }
  quorvel_row_pool_finish_tasks(&pool);
}

}  // namespace

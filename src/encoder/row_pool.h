// A fixed set of threads that share out the rows of one job after another.
// Every row of a job goes to exactly one thread, the calling thread takes
// rows too, and a job ends when all its rows are done, so that whatever the
// rows wrote is there for the caller when quorvel_row_pool_run returns. The
// threads start once and serve every job until the pool stops; between jobs
// they wait a little on the spot, then sleep (or sleep at once, in a pool
// started not to spin: with more threads than CPUs a thread waiting on the
// spot takes a CPU from one with work).
//
// Each thread has a home range of every job's rows, the same part of every
// job, and takes its rows from the top of it; a thread whose range is done
// takes rows from the others' ranges. So a thread meets much the same rows
// from one job to the next, and whatever it remembers of them serves again.
#ifndef QUORVEL_ROW_POOL_H
#define QUORVEL_ROW_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "quorvel.h"

// One job: `run(job, worker, row)` for every row below `rows`, where worker
// 0 is the calling thread and 1 to n the pool's threads, so that a worker
// can keep state of its own.
struct quorvel_row_job {
  void (*run)(const void *job, uint32_t worker, uint32_t row);
  const void *job;
  uint32_t rows;
};

// Tasks: numbered pieces of work that outlive the job of the moment, each
// run once by `run(tasks, worker, task)` on a pool's thread that finds no
// rows left to take, while the calling thread goes on with the next jobs.
struct quorvel_row_tasks {
  void (*run)(const void *tasks, uint32_t worker, uint32_t task);
  const void *tasks;
  uint32_t capacity;  // the most tasks ever pushed
};

struct quorvel_row_pool {
  std::unique_ptr<std::thread[]> threads;
  uint32_t num_threads = 0;

  std::mutex mutex;
  std::condition_variable wake;  // a new job, or the stop
  std::condition_variable done;  // the last row of a job is done
  // Guarded by the mutex.
  quorvel_row_job job{};
  uint32_t generation = 0;  // one more for every job
  uint32_t sleepers = 0;
  bool stopping = false;
  bool spin = true;  // set at the start, then only read
  quorvel_row_tasks tasks{};                // set at the start, then only read
  std::unique_ptr<uint32_t[]> task_queue;  // tasks.capacity entries

  // Each on a cache line of its own, as every row changes the ones below and
  // idle threads keep reading this one.
  // The generation, for threads that wait on the spot.
  alignas(64) std::atomic<uint32_t> published{0};
  alignas(64) std::atomic<uint32_t> rows_left{0};
  // The next row of each home range, with the generation of its job:
  // generation << 32 | row.
  struct alignas(64) range {
    std::atomic<uint64_t> next{0};
  };
  std::unique_ptr<range[]> ranges;  // num_threads + 1
  // The queue of tasks: entries below `tasks_pushed` are written (by the
  // calling thread only), those below `tasks_taken` handed out.
  alignas(64) std::atomic<uint32_t> tasks_pushed{0};
  alignas(64) std::atomic<uint32_t> tasks_taken{0};
  std::atomic<uint32_t> tasks_done{0};

  quorvel_row_pool() = default;
  quorvel_row_pool(const quorvel_row_pool &) = delete;
  quorvel_row_pool &operator=(const quorvel_row_pool &) = delete;
  ~quorvel_row_pool();
};

// Starts up to `workers` threads; returns how many started (fewer when the
// system has no more to give). `spin`: whether waiting threads first wait
// on the spot. `tasks`, when given, are what quorvel_row_pool_push_task
// numbers. `start`, when its function is given, is told of each thread as
// it is made.
uint32_t quorvel_row_pool_start(quorvel_row_pool *pool, uint32_t workers, bool spin = true,
                                const quorvel_row_tasks *tasks = nullptr,
                                const quorvel_thread_hook &start = {nullptr, nullptr});
// Hands a task to the pool (from the calling thread only, at most
// tasks.capacity times); a pool without threads runs it at once, on the
// calling thread, as worker 0.
void quorvel_row_pool_push_task(quorvel_row_pool *pool, uint32_t task);
// Returns when every task pushed has run; the calling thread runs tasks
// too meanwhile.
void quorvel_row_pool_finish_tasks(quorvel_row_pool *pool);
// Runs every row of the job and returns when all are done.
void quorvel_row_pool_run(quorvel_row_pool *pool, const quorvel_row_job &job);
// Stops and joins the threads; the destructor does it too.
void quorvel_row_pool_stop(quorvel_row_pool *pool);

#endif

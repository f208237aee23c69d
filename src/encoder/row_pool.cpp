#include "row_pool.h"

#include <chrono>
#include <new>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// How long a thread waits on the spot for the next job, or for the last rows
// of its job, before it sleeps: between two frames there is little more than
// a progress line, and waking a sleeping thread costs about as much again.
constexpr auto SPIN_TIME = std::chrono::microseconds(100);

void relax() {
#if defined(__SSE2__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Whether `ready` came true within the spinning time; a pool that does not
// spin only looks once.
template <typename Ready>
bool spin_until(const quorvel_row_pool &pool, Ready ready) {
  if (!pool.spin) return ready();
  const auto until = std::chrono::steady_clock::now() + SPIN_TIME;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      relax();
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

// The home range of worker `k` of `workers`: rows [begin, end).
uint32_t range_begin(const quorvel_row_job &job, uint32_t k, uint32_t workers) {
  return static_cast<uint32_t>(uint64_t{job.rows} * k / workers);
}

// Takes rows of the job of `generation` until none is left: first from the
// worker's own range, then from the others' in turn. A thread still holding
// an older job finds the generation changed and takes nothing.
void take_rows(quorvel_row_pool *pool, uint32_t generation, const quorvel_row_job &job,
               uint32_t worker) {
  const uint32_t workers = pool->num_threads + 1;
  for (uint32_t i = 0; i < workers; ++i) {
    const uint32_t k = (worker + i) % workers;
    const uint32_t end = range_begin(job, k + 1, workers);
    std::atomic<uint64_t> &range_next = pool->ranges[k].next;
    uint64_t next = range_next.load(std::memory_order_acquire);
    for (;;) {
      if (static_cast<uint32_t>(next >> 32) != generation || static_cast<uint32_t>(next) >= end)
        break;
      if (!range_next.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
        continue;
      job.run(job.job, worker, static_cast<uint32_t>(next));
      if (pool->rows_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        const std::lock_guard<std::mutex> lock(pool->mutex);
        pool->done.notify_one();
      }
      next = range_next.load(std::memory_order_acquire);
    }
  }
}

bool tasks_waiting(const quorvel_row_pool &pool) {
  return pool.tasks_taken.load(std::memory_order_acquire) <
         pool.tasks_pushed.load(std::memory_order_acquire);
}

// Takes the next task pushed and not yet taken, if any.
bool take_task(quorvel_row_pool *pool, uint32_t *task) {
  uint32_t taken = pool->tasks_taken.load(std::memory_order_acquire);
  while (taken < pool->tasks_pushed.load(std::memory_order_acquire)) {
    if (pool->tasks_taken.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
      *task = pool->task_queue[taken];
      return true;
    }
  }
  return false;
}

void run_task(quorvel_row_pool *pool, uint32_t worker, uint32_t task) {
  pool->tasks.run(pool->tasks.tasks, worker, task);
  const uint32_t done = pool->tasks_done.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (done == pool->tasks_pushed.load(std::memory_order_acquire)) {
    const std::lock_guard<std::mutex> lock(pool->mutex);
    pool->done.notify_all();
  }
}

// A pool's thread takes the rows of each new job as it comes, and between
// jobs the tasks waiting, one at a time, so that the rows of a job that
// comes meanwhile wait for at most one task.
void serve(quorvel_row_pool *pool, uint32_t worker) {
  uint32_t seen = 0;
  for (;;) {
    const auto has_work = [&] {
      return pool->published.load(std::memory_order_acquire) != seen || tasks_waiting(*pool);
    };
    spin_until(*pool, has_work);
    quorvel_row_job job{};
    bool new_job = false;
    {
      std::unique_lock<std::mutex> lock(pool->mutex);
      ++pool->sleepers;
      pool->wake.wait(lock, [&] {
        return pool->stopping || pool->generation != seen || tasks_waiting(*pool);
      });
      --pool->sleepers;
      if (pool->stopping) return;
      if (pool->generation != seen) {
        seen = pool->generation;
        job = pool->job;
        new_job = true;
      }
    }
    if (new_job) take_rows(pool, seen, job, worker);
    uint32_t task;
    if (take_task(pool, &task)) run_task(pool, worker, task);
  }
}

}  // namespace

uint32_t quorvel_row_pool_start(quorvel_row_pool *pool, uint32_t workers, bool spin,
                                const quorvel_row_tasks *tasks, const quorvel_thread_hook &start) {
  if (tasks != nullptr) {
    pool->tasks = *tasks;
    pool->task_queue.reset(new (std::nothrow) uint32_t[tasks->capacity > 0 ? tasks->capacity : 1]);
    // Without a queue every task runs on the calling thread.
    if (!pool->task_queue) return 0;
  }
  if (workers == 0) return 0;
  pool->spin = spin;
  pool->ranges.reset(new (std::nothrow) quorvel_row_pool::range[workers + 1]);
  pool->threads.reset(new (std::nothrow) std::thread[workers]);
  if (!pool->ranges || !pool->threads) return 0;
  for (uint32_t i = 0; i < workers; ++i) {
    try {
      pool->threads[i] = std::thread(serve, pool, i + 1);
    } catch (const std::system_error &) {
      break;
    }
    if (start.made != nullptr) start.made(start.user, i + 1, pool->threads[i]);
    ++pool->num_threads;
  }
  return pool->num_threads;
}

void quorvel_row_pool_run(quorvel_row_pool *pool, const quorvel_row_job &job) {
  if (pool->num_threads == 0 || job.rows <= 1) {
    for (uint32_t row = 0; row < job.rows; ++row) job.run(job.job, 0, row);
    return;
  }
  uint32_t generation;
  bool wake_sleepers;
  {
    const std::lock_guard<std::mutex> lock(pool->mutex);
    generation = ++pool->generation;
    pool->job = job;
    pool->rows_left.store(job.rows, std::memory_order_relaxed);
    const uint32_t workers = pool->num_threads + 1;
    for (uint32_t k = 0; k < workers; ++k)
      pool->ranges[k].next.store(uint64_t{generation} << 32 | range_begin(job, k, workers),
                                 std::memory_order_release);
    pool->published.store(generation, std::memory_order_release);
    wake_sleepers = pool->sleepers > 0;
  }
  if (wake_sleepers) pool->wake.notify_all();
  take_rows(pool, generation, job, 0);
  const auto all_done = [&] { return pool->rows_left.load(std::memory_order_acquire) == 0; };
  if (spin_until(*pool, all_done)) return;
  std::unique_lock<std::mutex> lock(pool->mutex);
  pool->done.wait(lock, all_done);
}

void quorvel_row_pool_push_task(quorvel_row_pool *pool, uint32_t task) {
  if (pool->num_threads == 0) {
    pool->tasks.run(pool->tasks.tasks, 0, task);
    return;
  }
  const uint32_t pushed = pool->tasks_pushed.load(std::memory_order_relaxed);
  pool->task_queue[pushed] = task;
  bool wake_sleepers;
  {
    const std::lock_guard<std::mutex> lock(pool->mutex);
    pool->tasks_pushed.store(pushed + 1, std::memory_order_release);
    wake_sleepers = pool->sleepers > 0;
  }
  if (wake_sleepers) pool->wake.notify_one();
}

void quorvel_row_pool_finish_tasks(quorvel_row_pool *pool) {
  if (pool->num_threads == 0) return;
  uint32_t task;
  while (take_task(pool, &task)) run_task(pool, 0, task);
  const auto all_done = [&] {
    return pool->tasks_done.load(std::memory_order_acquire) ==
           pool->tasks_pushed.load(std::memory_order_acquire);
  };
  if (spin_until(*pool, all_done)) return;
  std::unique_lock<std::mutex> lock(pool->mutex);
  pool->done.wait(lock, all_done);
}

void quorvel_row_pool_stop(quorvel_row_pool *pool) {
  if (pool->num_threads == 0) return;
  {
    const std::lock_guard<std::mutex> lock(pool->mutex);
    pool->stopping = true;
    pool->published.fetch_add(1, std::memory_order_release);
  }
  pool->wake.notify_all();
  for (uint32_t i = 0; i < pool->num_threads; ++i) pool->threads[i].join();
  pool->num_threads = 0;
  pool->threads.reset();
}

quorvel_row_pool::~quorvel_row_pool() { quorvel_row_pool_stop(this); }

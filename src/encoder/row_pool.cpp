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

void serve(quorvel_row_pool *pool, uint32_t worker) {
  uint32_t seen = 0;
  for (;;) {
    spin_until(*pool, [&] { return pool->published.load(std::memory_order_acquire) != seen; });
    quorvel_row_job job;
    {
      std::unique_lock<std::mutex> lock(pool->mutex);
      ++pool->sleepers;
      pool->wake.wait(lock, [&] { return pool->stopping || pool->generation != seen; });
      --pool->sleepers;
      if (pool->stopping) return;
      seen = pool->generation;
      job = pool->job;
    }
    take_rows(pool, seen, job, worker);
  }
}

}  // namespace

uint32_t quorvel_row_pool_start(quorvel_row_pool *pool, uint32_t workers, bool spin) {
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

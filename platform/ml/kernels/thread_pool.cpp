#include "platform/ml/kernels/thread_pool.h"

#include <sched.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <exception>

#include "platform/dsp/blas.h"

namespace platform::ml::kernels {

namespace {

// Set while a thread runs chunks of a pool call, so nested calls run inline.
thread_local bool insidePoolTask = false;

unsigned availableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// How long an idle worker keeps polling before it sleeps: back-to-back
// kernels of one prediction then start without a futex wake-up each.
constexpr auto kSpinTime = std::chrono::microseconds(100);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

struct ThreadPool::Job {
  Invoke invoke = nullptr;
  void* context = nullptr;
  std::size_t count = 0;
  std::size_t grain = 1;
  std::size_t chunks = 0;
  std::atomic<std::size_t> nextChunk{0};
  // Calls of at most 64 chunks claim them by bit instead, so that each
  // thread can start from the chunk of its own index: a call repeated with
  // the same split (a decoder step's products) then finds each thread's
  // share of the weights still in that thread's cache.
  std::atomic<std::uint64_t> claimed{0};
  std::uint64_t allClaimed = 0;  // 0: claimed through nextChunk

  bool exhausted() const {
    return allClaimed ? claimed.load(std::memory_order_relaxed) == allClaimed
                      : nextChunk.load(std::memory_order_relaxed) >= chunks;
  }
  // Slots held by the participants now, one bit each. A worker that leaves
  // for a waiting caller may join again later: its slot goes back when it
  // leaves, so the call's slots stay below the concurrency and scratch
  // indexed by them is never shared.
  std::atomic<std::uint64_t> busySlots[ThreadPool::kMaxConcurrency / 64] = {};

  unsigned claimSlot() {
    for (auto& word : busySlots) {
      std::uint64_t busy = word.load(std::memory_order_relaxed);
      while (~busy != 0) {
        const auto bit = static_cast<unsigned>(std::countr_zero(~busy));
        if (word.compare_exchange_weak(busy, busy | (std::uint64_t{1} << bit), std::memory_order_acq_rel))
          return static_cast<unsigned>(&word - busySlots) * 64 + bit;
      }
    }
    return 0;  // unreachable: participants hold compute slots, at most the concurrency
  }
  void freeSlot(unsigned slot) {
    busySlots[slot / 64].fetch_and(~(std::uint64_t{1} << (slot % 64)), std::memory_order_release);
  }
  // Workers inside work(): joined under the pool mutex, left without it.
  std::atomic<unsigned> helpers{0};
  std::mutex errorMutex;
  std::exception_ptr error;
};

ThreadPool::ThreadPool(unsigned concurrency) : concurrency_(std::clamp(concurrency, 1u, kMaxConcurrency)) {
  // Our pool owns the parallelism; BLAS runs single-threaded inside its tasks.
  platform::dsp::initBlas();
  workers_.reserve(concurrency_ - 1);
  for (unsigned i = 1; i < concurrency_; ++i) workers_.emplace_back([this, i] { workerLoop(i); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  workAvailable_.notify_all();
  for (auto& worker : workers_) worker.join();
}

ThreadPool& ThreadPool::shared() {
  static ThreadPool pool(availableCores());
  return pool;
}

std::size_t ThreadPool::grainFor(std::size_t count, std::size_t minimumGrain,
                                 unsigned tasksPerThread) const {
  const std::size_t tasks = std::size_t{concurrency_} * std::max(1u, tasksPerThread);
  const std::size_t grain = (count + tasks - 1) / std::max<std::size_t>(tasks, 1);
  return std::max({grain, minimumGrain, std::size_t{1}});
}

void ThreadPool::work(Job& job, unsigned slot, unsigned home, bool worker) {
  auto runChunk = [&](std::size_t chunk) {
    const std::size_t begin = chunk * job.grain;
    const std::size_t end = std::min(job.count, begin + job.grain);
    try {
      job.invoke(job.context, begin, end, slot);
      return true;
    } catch (...) {
      std::lock_guard lock(job.errorMutex);
      if (!job.error) job.error = std::current_exception();
      job.nextChunk.store(job.chunks, std::memory_order_relaxed);
      job.claimed.store(job.allClaimed, std::memory_order_relaxed);
      return false;
    }
  };
  if (job.allClaimed) {
    for (std::size_t i = 0; i < job.chunks; ++i) {
      if (worker && waitingCallers_.load(std::memory_order_acquire) != 0) return;
      const std::size_t chunk = (home + i) % job.chunks;
      const std::uint64_t bit = std::uint64_t{1} << chunk;
      if ((job.claimed.load(std::memory_order_relaxed) & bit) != 0 ||
          (job.claimed.fetch_or(bit, std::memory_order_relaxed) & bit) != 0)
        continue;
      if (!runChunk(chunk)) return;
    }
    return;
  }
  for (;;) {
    // A worker hands its slot to a waiting caller between chunks; the job's
    // owner and the other participants finish the remaining chunks.
    if (worker && waitingCallers_.load(std::memory_order_acquire) != 0) return;
    const std::size_t chunk = job.nextChunk.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= job.chunks) return;
    if (!runChunk(chunk)) return;
  }
}

// Removes a job whose chunks are all claimed from the list; pool mutex held.
void ThreadPool::retire(Job& job) {
  auto it = std::find(jobs_.begin(), jobs_.end(), &job);
  if (it != jobs_.end()) {
    jobs_.erase(it);
    pendingJobs_.store(jobs_.size(), std::memory_order_release);
  }
}

void ThreadPool::acquireSlot() {
  unsigned held = computing_.load(std::memory_order_acquire);
  while (held < concurrency_)
    if (computing_.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel)) return;
  std::unique_lock lock(mutex_);
  waitingCallers_.fetch_add(1, std::memory_order_acq_rel);
  slotFree_.wait(lock, [&] {
    unsigned now = computing_.load(std::memory_order_acquire);
    while (now < concurrency_)
      if (computing_.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel)) return true;
    return false;
  });
  waitingCallers_.fetch_sub(1, std::memory_order_acq_rel);
}

void ThreadPool::releaseSlot() {
  computing_.fetch_sub(1, std::memory_order_acq_rel);
  if (waitingCallers_.load(std::memory_order_acquire) != 0) {
    std::lock_guard lock(mutex_);
    slotFree_.notify_one();
  } else if (pendingJobs_.load(std::memory_order_acquire) != 0) {
    // A worker held back by the limit may now join another call.
    workAvailable_.notify_one();
  }
}

void ThreadPool::run(std::size_t count, std::size_t grain, Invoke invoke, void* context) {
  if (count == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  const std::size_t chunks = (count + grain - 1) / grain;
  auto runInline = [&] {
    // Chunk by chunk, so the body sees the same bounds whatever the pool does.
    for (std::size_t begin = 0; begin < count; begin += grain)
      invoke(context, begin, std::min(count, begin + grain), 0);
  };
  if (insidePoolTask) {
    runInline();
    return;
  }

  acquireSlot();
  insidePoolTask = true;
  if (chunks == 1 || concurrency_ == 1) {
    try {
      runInline();
    } catch (...) {
      insidePoolTask = false;
      releaseSlot();
      throw;
    }
    insidePoolTask = false;
    releaseSlot();
    return;
  }

  Job job;
  job.invoke = invoke;
  job.context = context;
  job.count = count;
  job.grain = grain;
  job.chunks = chunks;
  if (chunks <= 64) job.allClaimed = chunks == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << chunks) - 1;
  const unsigned slot = job.claimSlot();
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(&job);
    pendingJobs_.store(jobs_.size(), std::memory_order_release);
  }
  if (chunks - 1 >= workers_.size())
    workAvailable_.notify_all();
  else
    for (std::size_t i = 0; i + 1 < chunks; ++i) workAvailable_.notify_one();

  work(job, slot, 0, false);
  job.freeSlot(slot);
  insidePoolTask = false;
  {
    std::lock_guard lock(mutex_);
    retire(job);
  }
  // Waiting for the helpers computes nothing: the slot goes back first.
  releaseSlot();
  waitForHelpers(job);
  if (job.error) std::rethrow_exception(job.error);
}

// The helpers finish their last chunks about when the caller finishes its
// own, so it polls first: sleeping on the condition costs a futex wake-up
// on both sides for every call.
void ThreadPool::waitForHelpers(Job& job) {
  const auto spinEnd = std::chrono::steady_clock::now() + kSpinTime;
  for (unsigned spins = 1; job.helpers.load(std::memory_order_acquire) != 0; ++spins) {
    cpuRelax();
    if ((spins & 63) == 0 && std::chrono::steady_clock::now() > spinEnd) break;
  }
  if (job.helpers.load(std::memory_order_acquire) == 0) return;
  // Announced before the helpers are read again under the mutex, and the
  // last helper reads it after its decrement: one of the two sees the other.
  sleepingCallers_.fetch_add(1, std::memory_order_seq_cst);
  {
    std::unique_lock lock(mutex_);
    jobFinished_.wait(lock, [&] { return job.helpers.load(std::memory_order_seq_cst) == 0; });
  }
  sleepingCallers_.fetch_sub(1, std::memory_order_relaxed);
}

void ThreadPool::workerLoop(unsigned home) {
  auto spinEnd = std::chrono::steady_clock::now() + kSpinTime;
  for (;;) {
    bool spunOut = false;
    for (unsigned spins = 1; pendingJobs_.load(std::memory_order_acquire) == 0; ++spins) {
      cpuRelax();
      if ((spins & 63) == 0 && std::chrono::steady_clock::now() > spinEnd) {
        spunOut = true;
        break;
      }
    }

    std::unique_lock lock(mutex_);
    auto canJoin = [&] {
      return !jobs_.empty() && computing_.load(std::memory_order_acquire) < concurrency_ &&
             waitingCallers_.load(std::memory_order_acquire) == 0;
    };
    if (!spunOut && !stopping_ && !canJoin() && std::chrono::steady_clock::now() <= spinEnd) {
      // The call seen was taken by others before this thread got here: go
      // on polling rather than sleep, since the next call is likely near.
      lock.unlock();
      for (int i = 0; i < 64; ++i) cpuRelax();
      continue;
    }
    if (!stopping_ && !canJoin()) {
      workAvailable_.wait(lock, [&] { return stopping_ || canJoin(); });
      spinEnd = std::chrono::steady_clock::now() + kSpinTime;
    }
    if (stopping_) return;
    Job& job = *jobs_.front();
    if (job.exhausted()) {
      retire(job);
      continue;
    }
    unsigned held = computing_.load(std::memory_order_acquire);
    bool joined = false;
    while (held < concurrency_ && !joined)
      joined = computing_.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel);
    if (!joined) continue;
    job.helpers.fetch_add(1, std::memory_order_relaxed);
    const unsigned slot = job.claimSlot();
    lock.unlock();

    insidePoolTask = true;
    work(job, slot, home, true);
    job.freeSlot(slot);
    insidePoolTask = false;

    // The job may be gone once the count drops: nothing of it is read after.
    // Its owner takes it off the list; a worker that finds it there with
    // every chunk claimed retires it too.
    if (job.helpers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        sleepingCallers_.load(std::memory_order_seq_cst) != 0) {
      std::lock_guard finished(mutex_);
      jobFinished_.notify_all();
    }
    releaseSlot();
    spinEnd = std::chrono::steady_clock::now() + kSpinTime;
  }
}

}  // namespace platform::ml::kernels

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace platform::ml::kernels {

// Pool of worker threads for the compute kernels. One pool, sized to the
// machine, is shared by every model of the process (`shared()`).
//
// `parallelFor` splits a range into chunks that the calling thread and idle
// workers claim. Every thread that runs chunks holds one of `concurrency()`
// compute slots, callers included: a caller waits for a slot when all are
// taken (workers hand theirs back after their current chunk when a caller
// waits), so several predictions running at once share the cores and never
// run more threads than cores between them. A `parallelFor` from inside a
// chunk runs inline on that thread, under the slot it already holds.
class ThreadPool {
 public:
  // Body of a parallel loop: the half-open chunk [begin, end) and a slot in
  // [0, concurrency()) that no other task of the same call holds at the same
  // time (an index into per-task scratch).
  using Invoke = void (*)(void* context, std::size_t begin, std::size_t end, unsigned slot);

  // Most threads one pool computes with.
  static constexpr unsigned kMaxConcurrency = 256;

  // `concurrency` counts the calling thread: concurrency - 1 workers start
  // (at most kMaxConcurrency in all).
  explicit ThreadPool(unsigned concurrency);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The process-wide pool, one thread per available core.
  static ThreadPool& shared();

  unsigned concurrency() const { return concurrency_; }

  // Runs body(begin, end, slot) over [0, count) in chunks of `grain` items
  // (the last may be shorter) and returns when every chunk has run. The first
  // exception a chunk throws is rethrown here; chunks not yet started then
  // do not run.
  template <typename Body>
  void parallelFor(std::size_t count, std::size_t grain, Body&& body) {
    using B = std::remove_reference_t<Body>;
    run(count, grain,
        [](void* context, std::size_t begin, std::size_t end, unsigned slot) {
          (*static_cast<B*>(context))(begin, end, slot);
        },
        const_cast<void*>(static_cast<const void*>(&body)));
  }

  // Chunk size that splits `count` items into about `tasksPerThread` chunks
  // per thread, never below `minimumGrain`.
  std::size_t grainFor(std::size_t count, std::size_t minimumGrain = 1,
                       unsigned tasksPerThread = 4) const;

 private:
  struct Job;

  void run(std::size_t count, std::size_t grain, Invoke invoke, void* context);
  void work(Job& job, unsigned slot, unsigned home, bool worker);
  void workerLoop(unsigned home);
  void retire(Job& job);
  void waitForHelpers(Job& job);
  void acquireSlot();
  void releaseSlot();

  unsigned concurrency_;
  std::vector<std::thread> workers_;

  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::condition_variable jobFinished_;
  std::condition_variable slotFree_;
  std::vector<Job*> jobs_;  // calls that still have unclaimed chunks
  std::atomic<std::size_t> pendingJobs_{0};
  std::atomic<unsigned> computing_{0};  // compute slots held by callers and workers
  std::atomic<unsigned> waitingCallers_{0};
  std::atomic<unsigned> sleepingCallers_{0};  // callers asleep until their helpers leave
  bool stopping_ = false;
};

}  // namespace platform::ml::kernels

#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>

// The engine's small worker pool, the stand-in for a task group.
//
// `runConcurrently(count, maxWorkers, job, token)` runs job(index, stop) for
// every index in [0, count) on at most `maxWorkers` threads (the caller's
// thread is one of them) and returns when all have ended. Indices are handed
// out in increasing order. The first job that throws requests a stop on the
// token every job receives, no further index is started, and once the running
// jobs have returned that first exception is rethrown. A stop requested on
// `token` is passed on to the jobs the same way and ends the call with
// CancellationError (unless a job failed first, whose error wins).
namespace kestrelvox {

void runConcurrently(std::size_t count, std::size_t maxWorkers,
                     const std::function<void(std::size_t index, std::stop_token stop)>& job,
                     std::stop_token token = {});

}  // namespace kestrelvox

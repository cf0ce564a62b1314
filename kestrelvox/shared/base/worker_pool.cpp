#include "kestrelvox/shared/base/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kestrelvox/shared/base/cancellation.h"

namespace kestrelvox {

void runConcurrently(std::size_t count, std::size_t maxWorkers,
                     const std::function<void(std::size_t, std::stop_token)>& job,
                     std::stop_token token) {
  checkCancellation(token);
  if (count == 0) return;

  std::stop_source stopAll;
  std::optional<std::stop_callback<std::function<void()>>> forward;
  if (token.stop_possible()) {
    forward.emplace(token, std::function<void()>([&stopAll] { stopAll.request_stop(); }));
  }

  std::atomic<std::size_t> nextIndex{0};
  std::mutex errorMutex;
  std::exception_ptr firstError;

  auto work = [&] {
    const std::stop_token stop = stopAll.get_token();
    while (!stop.stop_requested()) {
      const std::size_t index = nextIndex.fetch_add(1);
      if (index >= count) return;
      try {
        job(index, stop);
      } catch (...) {
        {
          std::lock_guard lock(errorMutex);
          if (!firstError) firstError = std::current_exception();
        }
        stopAll.request_stop();
        return;
      }
    }
  };

  const std::size_t workers = std::clamp<std::size_t>(maxWorkers, 1, count);
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(workers - 1);
    for (std::size_t i = 1; i < workers; ++i) helpers.emplace_back(work);
    work();
  }  // joins the helpers

  if (firstError) std::rethrow_exception(firstError);
  checkCancellation(token);
}

}  // namespace kestrelvox

#pragma once

#include <memory>

#include "talvex/core/main_executor.h"

class QObject;

namespace talvex {

// The application's main executor: work runs on the GUI thread's event loop.
// Make it on the GUI thread once the QApplication exists; work still queued
// when it is destroyed never runs.
class QtMainExecutor final : public MainExecutor {
 public:
  QtMainExecutor();
  ~QtMainExecutor() override;
  QtMainExecutor(const QtMainExecutor&) = delete;
  QtMainExecutor& operator=(const QtMainExecutor&) = delete;

  // The process-wide executor, made on first use and destroyed with the
  // QApplication.
  static QtMainExecutor& shared();

  void post(Task task) override;
  void postAfter(Duration delay, Task task) override;

 private:
  // The tasks posted and not yet run, in order; before the context, whose
  // queued calls (which run them) go first.
  struct Queue;
  std::unique_ptr<Queue> queue_;
  std::unique_ptr<QObject> context_;
};

}  // namespace talvex

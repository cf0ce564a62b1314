#pragma once

#include <filesystem>

namespace test_support {

// While this lives, every attempt of this process to lock `file` with
// flock(2) fails with `error` (ENOLCK, EIO, ...), as a network file system
// or a full lock table would make it fail; unlocking and every other file
// go to the system as usual. The test executable's own flock stands in for
// the C library's, so the code under test needs no hook of its own. One at
// a time.
class FlockFailure {
 public:
  FlockFailure(const std::filesystem::path& file, int error);
  ~FlockFailure();
  FlockFailure(const FlockFailure&) = delete;
  FlockFailure& operator=(const FlockFailure&) = delete;

  // The attempts failed so far.
  int failures() const;
};

}  // namespace test_support

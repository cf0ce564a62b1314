#include "kestrelvox/shared/base/cancellation.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "kestrelvox/download/download_error.h"
#include "platform/ml/ml_error.h"
#include "platform/net/net_error.h"

// The one cancellation test, over every kind of error a hub load can end in.
namespace kestrelvox {
namespace {

using platform::ml::ModelLoadError;
using platform::net::NetError;

// `error` as the innermost cause of `depth` wrapping runtime errors.
std::exception_ptr nestedIn(std::exception_ptr error, int depth) {
  for (int level = 0; level < depth; ++level) {
    try {
      try {
        std::rethrow_exception(error);
      } catch (...) {
        std::throw_with_nested(std::runtime_error("wrapper " + std::to_string(level)));
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  return error;
}

TEST(IsCancellation, DecidesEveryKindOfFailure) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool cancellation;
  };
  const Case cases[] = {
      {"cancellation error", std::make_exception_ptr(CancellationError()), true},
      {"transport cancel code", std::make_exception_ptr(NetError(NetError::Code::cancelled)), true},
      {"load error of kind cancelled",
       std::make_exception_ptr(ModelLoadError(ModelLoadError::Kind::cancelled, "stopped")), true},
      {"cancellation three causes down", nestedIn(std::make_exception_ptr(CancellationError()), 3), true},
      {"cancelled transfer as a cause", nestedIn(std::make_exception_ptr(NetError(NetError::Code::cancelled)), 1),
       true},
      {"cancelled load as a cause",
       nestedIn(std::make_exception_ptr(ModelLoadError(ModelLoadError::Kind::cancelled, "stopped")), 2), true},
      {"other transport code", std::make_exception_ptr(NetError(NetError::Code::timedOut)), false},
      {"other load kind", std::make_exception_ptr(ModelLoadError(ModelLoadError::Kind::corruptBundle, "bad")), false},
      {"ordinary error", std::make_exception_ptr(std::runtime_error("plain")), false},
      {"ordinary error with an ordinary cause", nestedIn(std::make_exception_ptr(std::runtime_error("root")), 2),
       false},
      {"download error", std::make_exception_ptr(DownloadError::modelNotFound("a/b")), false},
      {"not a std::exception", std::make_exception_ptr(42), false},
      {"no error", nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isCancellation(c.error), c.cancellation) << c.name;
}

}  // namespace
}  // namespace kestrelvox

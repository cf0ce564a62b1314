#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace test_support {

// The `Error` that `body` throws, or none (a test failure) when it throws
// nothing.
template <typename Error, typename Body>
std::optional<Error> thrown(Body body) {
  try {
    body();
  } catch (const Error& error) {
    return error;
  }
  ADD_FAILURE() << "nothing of the expected type was thrown";
  return std::nullopt;
}

// The kind of the `Error` that `body` throws, or none.
template <typename Error, typename Body>
auto thrownKind(Body body) -> std::optional<decltype(std::declval<const Error&>().kind())> {
  const std::optional<Error> error = thrown<Error>(body);
  if (!error) return std::nullopt;
  return error->kind();
}

}  // namespace test_support

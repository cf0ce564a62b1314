#pragma once

#include <string_view>

namespace kestrelvox {

// One interval of the engine's diarization signposts. Linux has no
// points-of-interest tracer, so it records nothing; it keeps the interval
// names where the intervals begin and end.
class SignpostInterval {
 public:
  explicit SignpostInterval(std::string_view name) noexcept : name_(name) {}
  SignpostInterval(const SignpostInterval&) = delete;
  SignpostInterval& operator=(const SignpostInterval&) = delete;
  std::string_view name() const noexcept { return name_; }

 private:
  std::string_view name_;
};

}  // namespace kestrelvox

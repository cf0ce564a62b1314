#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// When to offer to record a call: once per call, not again while it goes on,
// and for the same call again only after 30 seconds in which no call was
// seen.
namespace talvex {

class CallPromptPolicy {
 public:
  using Date = std::chrono::system_clock::time_point;

  // One observation: `key` names the call seen now (none or empty: no
  // call), `eligible` says whether a prompt may be shown at this moment.
  // True when the prompt should be shown now. A call first seen while not
  // eligible is handled all the same and does not prompt later in the same
  // stretch. Handled calls are forgotten at the first observation 30 seconds
  // or more after a stretch without calls began.
  bool observe(std::optional<std::string_view> key, bool eligible, Date now);

 private:
  std::set<std::string, std::less<>> handledKeys{};
  std::optional<Date> silenceStartedAt{};
  double rearmInterval = 30;  // seconds
};

}  // namespace talvex

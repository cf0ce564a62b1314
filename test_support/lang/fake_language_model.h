#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/lang/language_model.h"

namespace test_support {

// A failing request of FakeLanguageModel.
class FakeModelFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A language model that answers from a script and records every request.
// The content of a request is what its prompt frames between "<transcript>"
// or "<statement>" and the closing tag (the whole prompt when it frames
// nothing); answers are looked up by it. Script it before use.
class FakeLanguageModel : public platform::lang::LanguageModel {
 public:
  struct Call {
    std::string instructions;
    platform::lang::LanguageModelRequest request;
    std::string content;
    int session = 0;  // which session made it, from 1
  };

  platform::lang::LanguageModelAvailability available = platform::lang::LanguageModelAvailability::available;
  // Answer (JSON text) per content.
  std::map<std::string, std::string> answers;
  // For content without an answer; absent: the answer is "{}".
  std::function<std::string(const std::string& content)> otherwise;
  // Contents whose request fails with FakeModelFailure.
  std::set<std::string> failing;

  std::vector<Call> calls() const;
  int sessions() const;

  platform::lang::LanguageModelAvailability availability() const override { return available; }
  std::unique_ptr<platform::lang::LanguageModelSession> makeSession(const std::string& instructions) override;

  // The framed content of a prompt, as the fake reads it.
  static std::string contentOf(const std::string& prompt);

 private:
  class Session;

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  int sessions_ = 0;
};

}  // namespace test_support

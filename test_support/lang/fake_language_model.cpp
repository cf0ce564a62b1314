#include "test_support/lang/fake_language_model.h"

#include "platform/sys/cancellation.h"

namespace test_support {

class FakeLanguageModel::Session : public platform::lang::LanguageModelSession {
 public:
  Session(FakeLanguageModel& model, std::string instructions, int number)
      : model_(model), instructions_(std::move(instructions)), number_(number) {}

  std::string respond(const platform::lang::LanguageModelRequest& request, std::stop_token token) override {
    platform::sys::checkCancellation(token);
    const std::string content = contentOf(request.prompt);
    std::function<std::string(const std::string&)> otherwise;
    {
      std::lock_guard lock(model_.mutex_);
      model_.calls_.push_back({instructions_, request, content, number_});
      if (model_.failing.count(content)) throw FakeModelFailure("model failed on: " + content);
      const auto answer = model_.answers.find(content);
      if (answer != model_.answers.end()) return answer->second;
      otherwise = model_.otherwise;
    }
    return otherwise ? otherwise(content) : "{}";
  }

 private:
  FakeLanguageModel& model_;
  std::string instructions_;
  int number_;
};

std::vector<FakeLanguageModel::Call> FakeLanguageModel::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int FakeLanguageModel::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::unique_ptr<platform::lang::LanguageModelSession> FakeLanguageModel::makeSession(const std::string& instructions) {
  if (available != platform::lang::LanguageModelAvailability::available)
    throw platform::lang::LanguageModelUnavailable("the fake model is unavailable");
  std::lock_guard lock(mutex_);
  return std::make_unique<Session>(*this, instructions, ++sessions_);
}

std::string FakeLanguageModel::contentOf(const std::string& prompt) {
  for (const std::string tag : {"transcript", "statement"}) {
    const std::string open = "<" + tag + ">\n", close = "\n</" + tag + ">";
    const auto begin = prompt.find(open);
    const auto end = prompt.rfind(close);
    if (begin != std::string::npos && end != std::string::npos && end >= begin + open.size())
      return prompt.substr(begin + open.size(), end - begin - open.size());
  }
  return prompt;
}

}  // namespace test_support

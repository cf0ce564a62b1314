#include "test_support/streaming/streaming_script.h"

namespace test_support::streaming {

StreamingScript& StreamingScript::on(int code, StreamingDecision decision) {
  rules_.insert_or_assign({std::nullopt, code, std::nullopt}, std::move(decision));
  return *this;
}

StreamingScript& StreamingScript::on(int code, int afterToken, StreamingDecision decision) {
  rules_.insert_or_assign({std::nullopt, code, afterToken}, std::move(decision));
  return *this;
}

StreamingScript& StreamingScript::onPrompt(int promptId, int code, StreamingDecision decision) {
  rules_.insert_or_assign({promptId, code, std::nullopt}, std::move(decision));
  return *this;
}

StreamingScript& StreamingScript::onPrompt(int promptId, int code, int afterToken, StreamingDecision decision) {
  rules_.insert_or_assign({promptId, code, afterToken}, std::move(decision));
  return *this;
}

StreamingScript& StreamingScript::word(int code, const std::vector<int>& tokens) {
  if (tokens.empty()) return *this;
  on(code, StreamingDecision{tokens.front()});
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) on(code, tokens[i], StreamingDecision{tokens[i + 1]});
  on(code, tokens.back(), StreamingDecision{blankId_});
  return *this;
}

StreamingScript& StreamingScript::otherwise(StreamingDecision decision) {
  otherwise_ = std::move(decision);
  return *this;
}

StreamingDecision StreamingScript::decide(int code, int lastToken, std::optional<int> promptId) const {
  const auto find = [&](std::optional<int> prompt, std::optional<int> after) -> const StreamingDecision* {
    const auto found = rules_.find({prompt, code, after});
    return found == rules_.end() ? nullptr : &found->second;
  };
  if (promptId) {
    if (const auto* rule = find(promptId, lastToken)) return *rule;
    if (const auto* rule = find(promptId, std::nullopt)) return *rule;
  }
  if (const auto* rule = find(std::nullopt, lastToken)) return *rule;
  if (const auto* rule = find(std::nullopt, std::nullopt)) return *rule;
  if (otherwise_) return *otherwise_;
  return StreamingDecision{blankId_};
}

}  // namespace test_support::streaming

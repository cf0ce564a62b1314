#include "test_support/lang/scripted_lexical_tagger.h"

namespace test_support {

std::vector<ScriptedLexicalTagger::Question> ScriptedLexicalTagger::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

std::optional<platform::lang::LexicalClass> ScriptedLexicalTagger::lexicalClass(std::string_view text,
                                                                                std::size_t position) const {
  {
    std::lock_guard lock(mutex_);
    questions_.push_back({std::string(text), position});
  }
  if (position >= text.size()) return std::nullopt;
  const std::string_view rest = text.substr(position);
  const auto found = classes.find(std::string(rest.substr(0, rest.find(' '))));
  if (found == classes.end()) return std::nullopt;
  return found->second;
}

}  // namespace test_support

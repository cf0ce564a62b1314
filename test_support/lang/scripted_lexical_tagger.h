#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lang/lexical_tagger.h"

namespace test_support {

// A lexical tagger that answers from a script: the word at a position (up to
// the next space) is looked up as written. Script it before use; it records
// every question and may be asked from any thread.
class ScriptedLexicalTagger : public platform::lang::LexicalTagger {
 public:
  struct Question {
    std::string text;
    std::size_t position;
    bool operator==(const Question&) const = default;
  };

  // The class per word as written; unlisted words have none.
  std::map<std::string, platform::lang::LexicalClass> classes;

  std::vector<Question> questions() const;

  std::optional<platform::lang::LexicalClass> lexicalClass(std::string_view text,
                                                           std::size_t position) const override;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Question> questions_;
};

}  // namespace test_support

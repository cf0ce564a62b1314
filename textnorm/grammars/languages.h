#pragma once

#include <optional>

#include "textnorm/grammars/grammar_kit.h"

// The grammars of each language.
namespace textnorm::grammars {

struct GrammarSet {
  Fst classify;
  Fst verbalize;
  std::optional<Fst> post;
};

GrammarSet english();
GrammarSet german();
GrammarSet spanish();
GrammarSet french();
GrammarSet hindi();
GrammarSet japanese();
GrammarSet mandarin();

}  // namespace textnorm::grammars

#pragma once

#include "textnorm/grammars/number_builder.h"

// The number words of Hindi, Japanese and Mandarin, group by group.
namespace textnorm::grammars {

NumberRules hindiNumbers();
NumberRules japaneseNumbers();
NumberRules mandarinNumbers();

}  // namespace textnorm::grammars

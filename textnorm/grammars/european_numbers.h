#pragma once

#include "textnorm/grammars/number_builder.h"

// The number words of German, Spanish and French, group by group, as the
// languages' own spell-out reads a bare number.
namespace textnorm::grammars {

NumberRules germanNumbers();
NumberRules spanishNumbers();
NumberRules frenchNumbers();

}  // namespace textnorm::grammars

#pragma once

#include <cstdint>

namespace kestrelvox {

// A length or count that a model gave as a number, as an int32: NaN as 0,
// saturated at the type's ends, fractions truncated toward zero. Callers
// still bound it by the frames the model actually returned.
std::int32_t modelGivenLength(double value);

}  // namespace kestrelvox

#include "kestrelvox/asr/shared/model_length.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrelvox {

std::int32_t modelGivenLength(double value) {
  if (std::isnan(value)) return 0;
  value = std::clamp(value, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                     static_cast<double>(std::numeric_limits<std::int32_t>::max()));
  return static_cast<std::int32_t>(value);
}

}  // namespace kestrelvox

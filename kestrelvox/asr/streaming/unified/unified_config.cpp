#include "kestrelvox/asr/streaming/unified/unified_config.h"

namespace kestrelvox {

std::string UnifiedConfig::contextSuffix() const {
  // std::to_string of an integer is locale-independent.
  return std::to_string(leftFrames) + "_" + std::to_string(chunkFrames) + "_" + std::to_string(rightFrames);
}

}  // namespace kestrelvox

#pragma once

#include <array>

namespace kestrelvox {

struct QuenletConstants {
  // Frame counts the synthesizer bundles are compiled for, ascending.
  static constexpr std::array<int, 8> frameBuckets{256, 384, 512, 640, 768, 896, 1024, 2048};
};

}  // namespace kestrelvox

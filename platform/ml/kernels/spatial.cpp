#include "platform/ml/kernels/spatial.h"

#include <algorithm>
#include <string>

namespace platform::ml::kernels::detail {

namespace {

// Reads the per-dimension parameters shared by both geometries.
Spatial common(const char* op, Shape inSpatial, Shape kernel, const SmallShape& strides,
               const SmallShape& dilations, PadType padType, const SmallShape& pad) {
  const std::size_t rank = inSpatial.size();
  if (rank < 1 || rank > 3)
    throw KernelError(std::string(op) + ": 1 to 3 spatial dimensions expected, got " +
                      std::to_string(rank));
  if (kernel.size() != rank)
    throw KernelError(std::string(op) + ": kernel " + shapeText(kernel) +
                      " does not match the spatial rank");
  if (!strides.empty() && strides.size() != rank)
    throw KernelError(std::string(op) + ": expected " + std::to_string(rank) + " strides");
  if (!dilations.empty() && dilations.size() != rank)
    throw KernelError(std::string(op) + ": expected " + std::to_string(rank) + " dilations");
  if (padType == PadType::custom && pad.size() != 2 * rank)
    throw KernelError(std::string(op) + ": custom padding needs " + std::to_string(2 * rank) +
                      " amounts");
  Spatial g;
  g.rank = rank;
  const std::size_t o = 3 - rank;
  for (std::size_t i = 0; i < rank; ++i) {
    g.in[o + i] = inSpatial[i];
    g.kernel[o + i] = kernel[i];
    g.stride[o + i] = strides.empty() ? 1 : strides[i];
    g.dilation[o + i] = dilations.empty() ? 1 : dilations[i];
    if (padType == PadType::custom) {
      g.padBegin[o + i] = pad[2 * i];
      g.padEnd[o + i] = pad[2 * i + 1];
    }
    if (g.in[o + i] < 0 || g.kernel[o + i] < 1 || g.stride[o + i] < 1 || g.dilation[o + i] < 1 ||
        g.padBegin[o + i] < 0 || g.padEnd[o + i] < 0)
      throw KernelError(std::string(op) + ": invalid size, kernel, stride, dilation or padding");
    // Keeps every index computation far inside int64.
    constexpr std::int64_t kLimit = std::int64_t{1} << 30;
    if (g.in[o + i] > kLimit || g.kernel[o + i] > kLimit || g.stride[o + i] > kLimit ||
        g.dilation[o + i] > kLimit || g.padBegin[o + i] > kLimit || g.padEnd[o + i] > kLimit)
      throw KernelError(std::string(op) + ": spatial parameter too large");
  }
  return g;
}

}  // namespace

Spatial windowGeometry(const char* op, Shape inSpatial, Shape kernel, const SmallShape& strides,
                       const SmallShape& dilations, PadType padType, const SmallShape& pad,
                       bool ceilMode) {
  Spatial g = common(op, inSpatial, kernel, strides, dilations, padType, pad);
  for (std::size_t i = 3 - g.rank; i < 3; ++i) {
    const std::int64_t span = (g.kernel[i] - 1) * g.dilation[i] + 1;
    if (padType == PadType::same || padType == PadType::sameLower) {
      g.out[i] = (g.in[i] + g.stride[i] - 1) / g.stride[i];
      const std::int64_t total = std::max<std::int64_t>((g.out[i] - 1) * g.stride[i] + span - g.in[i], 0);
      g.padBegin[i] = padType == PadType::same ? total / 2 : (total + 1) / 2;
      g.padEnd[i] = total - g.padBegin[i];
      continue;
    }
    const std::int64_t room = g.in[i] + g.padBegin[i] + g.padEnd[i] - span;
    if (room < 0)
      throw KernelError(std::string(op) + ": the window is larger than the padded input");
    std::int64_t out = (ceilMode ? room + g.stride[i] - 1 : room) / g.stride[i] + 1;
    if (ceilMode && (out - 1) * g.stride[i] >= g.in[i] + g.padBegin[i]) --out;
    g.out[i] = out;
  }
  return g;
}

Spatial transposeGeometry(const char* op, Shape inSpatial, Shape kernel, const SmallShape& strides,
                          const SmallShape& dilations, PadType padType, const SmallShape& pad,
                          Shape requestedOut) {
  Spatial g = common(op, inSpatial, kernel, strides, dilations, padType, pad);
  if (!requestedOut.empty() && requestedOut.size() != g.rank)
    throw KernelError(std::string(op) + ": output shape " + shapeText(requestedOut) +
                      " does not match the spatial rank");
  for (std::size_t i = 3 - g.rank; i < 3; ++i) {
    const std::int64_t full =
        g.in[i] == 0 ? 0 : (g.in[i] - 1) * g.stride[i] + (g.kernel[i] - 1) * g.dilation[i] + 1;
    std::int64_t out;
    if (!requestedOut.empty())
      out = requestedOut[i - (3 - g.rank)];
    else if (padType == PadType::same || padType == PadType::sameLower)
      out = g.in[i] * g.stride[i];
    else
      out = full - g.padBegin[i] - g.padEnd[i];
    if (out < 0)
      throw KernelError(std::string(op) + ": padding larger than the output");
    if (padType == PadType::same || padType == PadType::sameLower) {
      const std::int64_t total = std::max<std::int64_t>(full - out, 0);
      g.padBegin[i] = padType == PadType::same ? total / 2 : (total + 1) / 2;
      g.padEnd[i] = total - g.padBegin[i];
    }
    g.out[i] = out;
  }
  return g;
}

}  // namespace platform::ml::kernels::detail

#pragma once

#include <cstdint>
#include <vector>

#include "platform/ml/kernels/kernel_types.h"
#include "platform/ml/kernels/thread_pool.h"

// Resampling and cropping of the last two dimensions (height, width); the
// dimensions before them are batch.
namespace platform::ml::kernels {

// Where output index i samples the input along one axis (in = input size,
// out = output size):
//   strictAlignCorners  i * (in - 1) / (out - 1); (in - 1) / 2 when out == 1
//   alignCorners        the same, but 0 when out == 1
//   defaultMode         i * in / out
//   offsetCorners       (i + 0.5) * max(1, in - 1) / out
//   unalignCorners      (i + 0.5) * in / out - 0.5 (half-pixel centres)
// Positions are clamped to [0, in - 1].
enum class SamplingMode { strictAlignCorners, alignCorners, defaultMode, offsetCorners, unalignCorners };

enum class Interpolation { linear, nearestNeighbor };

// Resizes the last `targetSizes.size()` (1 or 2) dimensions to targetSizes.
// Nearest neighbour takes floor of the sampling position.
std::vector<std::int64_t> resizeOutputShape(Shape x, Shape targetSizes);
void resize(const float* x, Shape shape, Shape targetSizes, Interpolation interpolation,
            SamplingMode mode, float* y, ThreadPool& pool = ThreadPool::shared());

// Bilinear resize of [*, H, W] to [*, targetHeight, targetWidth].
void resizeBilinear(const float* x, Shape shape, std::int64_t targetHeight,
                    std::int64_t targetWidth, SamplingMode mode, float* y,
                    ThreadPool& pool = ThreadPool::shared());

// Nearest-neighbour resize: output i takes input floor(i * in / out), as
// PyTorch's "nearest" does.
void resizeNearestNeighbor(const float* x, Shape shape, std::int64_t targetHeight,
                           std::int64_t targetWidth, float* y,
                           ThreadPool& pool = ThreadPool::shared());

// Upsampling by scale factors: the output is floor(in * scale). Nearest takes
// input floor(i / scale); bilinear samples i * (in - 1) / (out - 1) with
// align_corners, else the half-pixel (i + 0.5) / scale - 0.5 clamped at 0,
// as PyTorch's interpolate does with a scale factor.
std::vector<std::int64_t> upsampleOutputShape(Shape x, float scaleHeight, float scaleWidth);
void upsampleNearestNeighbor(const float* x, Shape shape, float scaleHeight, float scaleWidth,
                             float* y, ThreadPool& pool = ThreadPool::shared());
void upsampleBilinear(const float* x, Shape shape, float scaleHeight, float scaleWidth,
                      bool alignCorners, float* y, ThreadPool& pool = ThreadPool::shared());

// Removes [top, bottom] rows and [left, right] columns.
std::vector<std::int64_t> cropOutputShape(Shape x, std::int64_t top, std::int64_t bottom,
                                          std::int64_t left, std::int64_t right);
void crop(const float* x, Shape shape, std::int64_t top, std::int64_t bottom, std::int64_t left,
          std::int64_t right, float* y);

enum class BoxCoordinateMode {
  cornersHeightFirst,     // [h_start, w_start, h_end, w_end]
  cornersWidthFirst,      // [w_start, h_start, w_end, h_end]
  centerSizeHeightFirst,  // [h_center, w_center, height, width]
  centerSizeWidthFirst,   // [w_center, h_center, width, height]
};

struct CropResizeParams {
  std::int64_t targetHeight = 1;
  std::int64_t targetWidth = 1;
  // Coordinates in [0, 1], scaled by (H - 1) and (W - 1).
  bool normalizedCoordinates = false;
  float spatialScale = 1.0f;  // multiplies pixel coordinates
  BoxCoordinateMode boxCoordinateMode = BoxCoordinateMode::cornersHeightFirst;
  SamplingMode samplingMode = SamplingMode::defaultMode;
  float padValue = 0.0f;  // samples that fall outside the image
};

// x [B, C, H, W]; roi [N, 1, 4 or 5, 1, 1] (or [N, 4 or 5]); with 5 values
// the first is the batch index of the box, with 4 each box is cut from every
// image. Output [N, B, C, targetHeight, targetWidth] (B = 1 with batch
// indices). Bilinear samples on the box's grid, laid out by the sampling mode
// over the box's extent.
std::vector<std::int64_t> cropResizeOutputShape(Shape x, Shape roi, const CropResizeParams& params);
void cropResize(const float* x, Shape shape, const float* roi, Shape roiShape,
                const CropResizeParams& params, float* y, ThreadPool& pool = ThreadPool::shared());

}  // namespace platform::ml::kernels

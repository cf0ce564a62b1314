// Resampling and cropping of the last two dimensions (resize, the bilinear
// and nearest-neighbour resizes and upsamplings, crop, crop_resize), bound
// to the kernels of resize.cpp.
#include <array>

#include "platform/ml/kernels/resize.h"
#include "platform/ml/program/layer_support.h"

namespace platform::ml::program {

namespace {

using namespace detail;
namespace k = kernels;

enum class Resample { resize, bilinear, nearest, upsampleBilinear, upsampleNearest, crop, cropResize };

struct ResampleParams {
  Resample kind = Resample::resize;
  k::Interpolation interpolation = k::Interpolation::linear;
  k::SamplingMode mode = k::SamplingMode::defaultMode;
  std::int64_t resizedDims = 2;
  std::int64_t height = 1, width = 1;
  float scaleHeight = 1, scaleWidth = 1;
  bool alignCorners = false;
  std::array<std::int64_t, 4> crop{};  // top, bottom, left, right
  k::CropResizeParams cropResize;
};

void runResample(const Step& step, Frame& frame) {
  const auto& p = step.parametersAs<ResampleParams>();
  const Widened none;
  const Floats x(step, frame, none, 0);
  if (x.shape().size() < 2) throw KernelFault("x needs height and width dimensions");
  switch (p.kind) {
    case Resample::resize: {
      std::vector<std::int64_t> target = toInts(frame.in(step, 1));
      const auto keep = static_cast<std::size_t>(p.resizedDims);
      if (target.size() > keep) target.erase(target.begin(), target.end() - static_cast<std::ptrdiff_t>(keep));
      if (target.empty() || target.size() > 2) throw KernelFault("resize of " + std::to_string(target.size()) + " dimensions");
      FloatResult y(step, frame, 0, k::resizeOutputShape(x.span(), target));
      k::resize(x.data(), x.span(), target, p.interpolation, p.mode, y.data());
      y.finish();
      return;
    }
    case Resample::bilinear:
    case Resample::nearest: {
      std::vector<std::int64_t> shape = x.shape().vector();
      shape[shape.size() - 2] = p.height;
      shape[shape.size() - 1] = p.width;
      FloatResult y(step, frame, 0, shape);
      if (p.kind == Resample::bilinear) {
        k::resizeBilinear(x.data(), x.span(), p.height, p.width, p.mode, y.data());
      } else {
        k::resizeNearestNeighbor(x.data(), x.span(), p.height, p.width, y.data());
      }
      y.finish();
      return;
    }
    case Resample::upsampleBilinear:
    case Resample::upsampleNearest: {
      FloatResult y(step, frame, 0, k::upsampleOutputShape(x.span(), p.scaleHeight, p.scaleWidth));
      if (p.kind == Resample::upsampleBilinear) {
        k::upsampleBilinear(x.data(), x.span(), p.scaleHeight, p.scaleWidth, p.alignCorners, y.data());
      } else {
        k::upsampleNearestNeighbor(x.data(), x.span(), p.scaleHeight, p.scaleWidth, y.data());
      }
      y.finish();
      return;
    }
    case Resample::crop: {
      FloatResult y(step, frame, 0, k::cropOutputShape(x.span(), p.crop[0], p.crop[1], p.crop[2], p.crop[3]));
      k::crop(x.data(), x.span(), p.crop[0], p.crop[1], p.crop[2], p.crop[3], y.data());
      y.finish();
      return;
    }
    case Resample::cropResize: {
      const Floats roi(step, frame, none, 1);
      FloatResult y(step, frame, 0, k::cropResizeOutputShape(x.span(), roi.span(), p.cropResize));
      k::cropResize(x.data(), x.span(), roi.data(), roi.span(), p.cropResize, y.data());
      y.finish();
      return;
    }
  }
}

template <Resample Kind>
void prepareResample(Prep& prep) {
  prep.require(0);
  requireFloats(prep, {0});
  auto& p = prep.make<ResampleParams>();
  p.kind = Kind;
  if constexpr (Kind == Resample::resize) {
    prep.require(1);
    p.resizedDims = prep.intParam(2, 2);
    const std::string interpolation = upper(prep.stringParam(3, "LINEAR"));
    if (interpolation == "LINEAR") {
      p.interpolation = k::Interpolation::linear;
    } else if (interpolation == "NEAREST_NEIGHBOR") {
      p.interpolation = k::Interpolation::nearestNeighbor;
    } else {
      prep.unsupported("interpolation_mode '" + interpolation + "'");
    }
    p.mode = samplingMode(prep, 4);
  } else if constexpr (Kind == Resample::bilinear || Kind == Resample::nearest) {
    p.height = prep.intParam(1, 1);
    p.width = prep.intParam(2, 1);
    if (Kind == Resample::bilinear) p.mode = samplingMode(prep, 3);
  } else if constexpr (Kind == Resample::upsampleBilinear || Kind == Resample::upsampleNearest) {
    p.scaleHeight = static_cast<float>(prep.floatParam(1, 1));
    p.scaleWidth = static_cast<float>(prep.floatParam(2, 1));
    if (Kind == Resample::upsampleBilinear) {
      p.alignCorners = prep.boolParam(3, true);
      const bool halfPixel = prep.boolParam(4, !p.alignCorners);
      if (!p.alignCorners && !halfPixel) prep.unsupported("neither align_corners nor half_pixel_centers");
      if (p.alignCorners && halfPixel) prep.invalid("align_corners and half_pixel_centers are both set");
    }
  } else if constexpr (Kind == Resample::crop) {
    const auto heights = prep.intsParam(1), widths = prep.intsParam(2);
    if (heights.size() != 2 || widths.size() != 2) prep.invalid("crop_height and crop_width need two values each");
    p.crop = {heights[0], heights[1], widths[0], widths[1]};
  } else {
    prep.require(1);
    requireFloats(prep, {1});
    auto& c = p.cropResize;
    c.targetHeight = prep.intParam(2, 1);
    c.targetWidth = prep.intParam(3, 1);
    c.normalizedCoordinates = prep.boolParam(4, false);
    c.spatialScale = static_cast<float>(prep.floatParam(5, 1));
    const std::string box = upper(prep.stringParam(6, "CORNERS_HEIGHT_FIRST"));
    if (box == "CORNERS_HEIGHT_FIRST") {
      c.boxCoordinateMode = k::BoxCoordinateMode::cornersHeightFirst;
    } else if (box == "CORNERS_WIDTH_FIRST") {
      c.boxCoordinateMode = k::BoxCoordinateMode::cornersWidthFirst;
    } else if (box == "CENTER_SIZE_HEIGHT_FIRST") {
      c.boxCoordinateMode = k::BoxCoordinateMode::centerSizeHeightFirst;
    } else if (box == "CENTER_SIZE_WIDTH_FIRST") {
      c.boxCoordinateMode = k::BoxCoordinateMode::centerSizeWidthFirst;
    } else {
      prep.unsupported("box_coordinate_mode '" + box + "'");
    }
    c.samplingMode = samplingMode(prep, 7);
    c.padValue = static_cast<float>(prep.floatParam(8, 0));
  }
  prep.kernel = &runResample;
}

}  // namespace

void addResampleOperations(std::vector<OpDef>& defs) {
  defs.push_back({"resize", {"x", "shape", "resized_dims", "interpolation_mode", "sampling_mode"},
                  &prepareResample<Resample::resize>});
  defs.push_back({"resize_bilinear", {"x", "target_size_height", "target_size_width", "sampling_mode"},
                  &prepareResample<Resample::bilinear>});
  defs.push_back({"resize_nearest_neighbor", {"x", "target_size_height", "target_size_width"},
                  &prepareResample<Resample::nearest>});
  defs.push_back({"upsample_bilinear",
                  {"x", "scale_factor_height", "scale_factor_width", "align_corners", "half_pixel_centers"},
                  &prepareResample<Resample::upsampleBilinear>});
  defs.push_back({"upsample_nearest_neighbor", {"x", "scale_factor_height", "scale_factor_width"},
                  &prepareResample<Resample::upsampleNearest>});
  defs.push_back({"crop", {"x", "crop_height", "crop_width"}, &prepareResample<Resample::crop>});
  defs.push_back({"crop_resize",
                  {"x", "roi", "target_height", "target_width", "normalized_coordinates", "spatial_scale",
                   "box_coordinate_mode", "sampling_mode", "pad_value"},
                  &prepareResample<Resample::cropResize>});
}

}  // namespace platform::ml::program

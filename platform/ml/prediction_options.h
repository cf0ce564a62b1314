#pragma once

#include <map>
#include <string>

#include "platform/ml/multi_array.h"

namespace platform::ml {

// Options of one prediction.
class PredictionOptions {
 public:
  // Output name -> array the prediction writes that output into; the
  // prediction returns these very arrays as the outputs. A backing must hold
  // the output's element count; its element type and strides may differ
  // (values are converted).
  std::map<std::string, MultiArray>& outputBackings() { return outputBackings_; }
  const std::map<std::string, MultiArray>& outputBackings() const { return outputBackings_; }
  void setOutputBackings(std::map<std::string, MultiArray> backings) { outputBackings_ = std::move(backings); }

 private:
  std::map<std::string, MultiArray> outputBackings_;
};

}  // namespace platform::ml

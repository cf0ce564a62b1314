#include "kestrelvox/asr/parakeet/tdt_decoder_state.h"

#include <string>

#include "kestrelvox/asr/shared/asr_constants.h"
#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/shared/ml/ane_memory_utils.h"

namespace kestrelvox {

namespace ml = platform::ml;

namespace {

ml::MultiArray zeroedLstmState(int decoderLayers) {
  return ANEMemoryUtils::createAlignedArray({decoderLayers, 1, ASRConstants::decoderHiddenSize}, ml::DataType::float32,
                                            true);
}

}  // namespace

TdtDecoderState::TdtDecoderState(int decoderLayers)
    : hiddenState(zeroedLstmState(decoderLayers)), cellState(zeroedLstmState(decoderLayers)) {}

TdtDecoderState TdtDecoderState::make(int decoderLayers) { return TdtDecoderState(decoderLayers); }

void TdtDecoderState::reset() {
  hiddenState.fill(0.0);
  cellState.fill(0.0);
  lastToken.reset();
  predictorOutput.reset();
  timeJump.reset();
}

void TdtDecoderState::update(const ml::FeatureProvider& output) {
  if (auto h = output.featureValue("h_out")) {
    if (ml::MultiArray array = h->multiArrayValue()) hiddenState = array;
  }
  if (auto c = output.featureValue("c_out")) {
    if (ml::MultiArray array = c->multiArrayValue()) cellState = array;
  }
}

int TdtDurationMapping::mapDurationBin(int binIndex, const std::vector<int>& durationBins) {
  if (binIndex < 0 || static_cast<std::size_t>(binIndex) >= durationBins.size()) {
    throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(binIndex));
  }
  return durationBins[static_cast<std::size_t>(binIndex)];
}

}  // namespace kestrelvox

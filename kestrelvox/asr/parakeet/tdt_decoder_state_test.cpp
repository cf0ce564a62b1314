#include "kestrelvox/asr/parakeet/tdt_decoder_state.h"

#include <gtest/gtest.h>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/shared/ml/ane_memory_utils.h"

namespace kestrelvox {
namespace {

namespace ml = platform::ml;

bool allEqual(const ml::MultiArray& array, double value) {
  for (double v : array.toDoubleVector()) {
    if (v != value) return false;
  }
  return true;
}

TEST(TdtDecoderState, NewStateIsZeroedWithNoHistory) {
  for (int layers : {1, 2}) {
    const TdtDecoderState state = TdtDecoderState::make(layers);
    for (const ml::MultiArray& array : {state.hiddenState, state.cellState}) {
      EXPECT_EQ(array.shape(), (ml::Shape{layers, 1, 640}));
      EXPECT_EQ(array.dataType(), ml::DataType::float32);
      EXPECT_TRUE(allEqual(array, 0));
    }
    EXPECT_FALSE(state.hiddenState == state.cellState);
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
  }
}

TEST(TdtDecoderState, CreationFailureIsThrownToTheCaller) {
  // The caller gets the runtime's error instead of the process ending.
  EXPECT_THROW(TdtDecoderState::make(-1), ANEMemoryUtils::ANEMemoryError);
  EXPECT_THROW(TdtDecoderState(-1), ANEMemoryUtils::ANEMemoryError);
}

TEST(TdtDecoderState, ResetZeroesSharedArraysAndClearsHistory) {
  TdtDecoderState state(2);
  state.hiddenState.fill(0.5);
  state.cellState.setValue({1, 0, 639}, 2.0);
  state.lastToken = 7;
  state.predictorOutput = ml::MultiArray::make({1, 640, 1}, ml::DataType::float32);
  state.timeJump = -3;
  const TdtDecoderState copy = state;
  state.reset();
  EXPECT_TRUE(allEqual(copy.hiddenState, 0));
  EXPECT_TRUE(allEqual(copy.cellState, 0));
  EXPECT_TRUE(state.hiddenState == copy.hiddenState);
  EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
}

TEST(TdtDecoderState, UpdateTakesOnlyTheOutputsPresent) {
  TdtDecoderState state(1);
  const ml::MultiArray cell = state.cellState;
  const ml::MultiArray newHidden = ml::MultiArray::make({1, 1, 640}, ml::DataType::float32);
  state.update(ml::DictionaryFeatureProvider{{"h_out", ml::FeatureValue(newHidden)}});
  EXPECT_TRUE(state.hiddenState == newHidden);
  EXPECT_TRUE(state.cellState == cell);
  // A non-array value under the name is ignored.
  state.update(ml::DictionaryFeatureProvider{{"c_out", ml::FeatureValue::int64(3)}});
  EXPECT_TRUE(state.cellState == cell);
}

TEST(TdtDurationMapping, MapsBinsAndRejectsOutOfRange) {
  const std::vector<int> bins = TdtConfig::defaultConfig().durationBins;
  for (int bin = 0; bin <= 4; ++bin) EXPECT_EQ(TdtDurationMapping::mapDurationBin(bin, bins), bin);
  EXPECT_EQ(TdtDurationMapping::mapDurationBin(1, {0, 2, 4}), 2);
  for (int bad : {5, -1}) {
    try {
      TdtDurationMapping::mapDurationBin(bad, bins);
      ADD_FAILURE() << bad;
    } catch (const ASRError& error) {
      EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
      EXPECT_EQ(std::string(error.what()),
                "ASR processing failed: Duration bin index out of range: " + std::to_string(bad));
    }
  }
}

}  // namespace
}  // namespace kestrelvox

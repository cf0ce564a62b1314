#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_state_engine.h"

#include <gtest/gtest.h>

#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"
#include "platform/ml/ml_error.h"
#include "platform/dsp/half.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/pocket_tts/pocket_tts_files.h"
#include "test_support/pocket_tts/synthetic_transformer.h"

namespace kestrelvox {
namespace {

namespace kit = test_support::pocket_tts;
namespace pml = platform::ml;
using Engine = PocketTtsStateEngine;
using HalfBits = platform::dsp::HalfBits;
using kit::processingFailure;

std::vector<float> vectors(int count) {
  std::vector<float> flat(static_cast<std::size_t>(count) * 1024);
  for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<float>(i / 1024 + 1);
  return flat;
}

PocketTtsVoiceCacheSnapshot voice(int layers, std::int64_t seqLen) {
  PocketTtsVoiceCacheSnapshot snapshot{.cacheSeqLen = seqLen};
  for (int i = 0; i < layers; ++i) {
    std::vector<float> cache(static_cast<std::size_t>(seqLen * 2048));
    for (std::size_t v = 0; v < cache.size(); ++v) cache[v] = static_cast<float>(v % 100) / 4;
    snapshot.layers.push_back({.cache = std::move(cache), .offset = seqLen + 3});
  }
  return snapshot;
}

class StateEngineTest : public ::testing::Test {
 protected:
  test_support::TemporaryDirectory folder;
  std::shared_ptr<kit::TransformerScript> script = kit::defaultTransformerScript();
  kit::SyntheticStateModel kitModel{folder.path(), 2, script};
  Engine engine{PocketTtsStateModels::load(kitModel.bundle(), pml::ComputeUnits::cpuAndNeuralEngine), 2};
};

TEST_F(StateEngineTest, PrefillWindowsAndPositions) {
  engine.prefill(vectors(300), 300);
  auto calls = kitModel.model().calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.functionName, "prefill");
    EXPECT_EQ(call.computeUnits, pml::ComputeUnits::cpuAndNeuralEngine);
  }
  EXPECT_EQ(calls[0].inputs.featureValue("valid_len")->multiArrayValue().value(0), 256);
  EXPECT_EQ(calls[1].inputs.featureValue("valid_len")->multiArrayValue().value(0), 44);
  EXPECT_EQ(calls[1].inputs.featureValue("position")->multiArrayValue().value(0), 256);
  const std::vector<float> second = calls[1].inputs.featureValue("conditioning")->multiArrayValue().toFloatVector();
  EXPECT_EQ(second[0], 257.0f);
  EXPECT_EQ(second[43 * 1024], 300.0f);
  EXPECT_TRUE(std::all_of(second.begin() + 44 * 1024, second.end(), [](float v) { return v == 0; }));
  EXPECT_EQ(engine.position(), 300.0f);

  engine.prefill(vectors(5), 0);
  EXPECT_EQ(kitModel.model().callCount(), 2);
  engine.prefill(vectors(10), 10);
  EXPECT_EQ(engine.position(), 310.0f);

  // A prefill without "new_position": the position advances by the window.
  const test_support::TemporaryDirectory otherFolder;
  kit::SyntheticStateModel positionless{otherFolder.path(), 2, script, false};
  Engine withoutPosition{PocketTtsStateModels::load(positionless.bundle(), pml::ComputeUnits::cpuOnly), 2};
  withoutPosition.prefill(vectors(300), 300);
  EXPECT_EQ(withoutPosition.position(), 300.0f);
  EXPECT_EQ(positionless.model().callCount(), 2);

  // What prefill wrote, generate reads: one state for both functions.
  const Engine::Frame frame = engine.generateFrame(std::vector<float>(32, 1.0f), std::vector<float>(32, 0.5f));
  EXPECT_EQ(engine.position(), 311.0f);
  ASSERT_EQ(frame.latent.size(), 32u);
  EXPECT_EQ(frame.latent[0], 0.75f);  // noise + the script's amplitude
  EXPECT_EQ(frame.latent[1], 0.5f);
  EXPECT_EQ(frame.eosLogit, -10.0f);  // step 0 after the conditioning
  engine.generateFrame(std::vector<float>(32), std::vector<float>(32));
  engine.generateFrame(std::vector<float>(32), std::vector<float>(32));
  engine.generateFrame(std::vector<float>(32), std::vector<float>(32));
  EXPECT_EQ(engine.generateFrame(std::vector<float>(32), std::vector<float>(32)).eosLogit, 5.0f);  // step 4
  EXPECT_EQ(engine.position(), 315.0f);
}

TEST_F(StateEngineTest, SnapshotsRoundTrip) {
  const Engine::Fp16Snapshot snapshot = Engine::fp16Snapshot(voice(2, 5), 2);
  EXPECT_EQ(snapshot.position, 8.0f);
  ASSERT_EQ(snapshot.kBuffers.size(), 2u);
  EXPECT_EQ(snapshot.kBuffers[1][4 * 1024 + 7], platform::dsp::floatToHalf(static_cast<float>((4 * 1024 + 7) % 100) / 4));
  EXPECT_EQ(snapshot.vBuffers[0][0], platform::dsp::floatToHalf(static_cast<float>((5 * 1024) % 100) / 4));
  EXPECT_EQ(snapshot.kBuffers[0][5 * 1024], 0);  // past the voice: zeros
  engine.reset(snapshot);
  EXPECT_EQ(engine.captureSnapshot(), snapshot);
  engine.resetToZero();
  const Engine::Fp16Snapshot zero = engine.captureSnapshot();
  EXPECT_EQ(zero.position, 0.0f);
  for (const auto& buffer : zero.kBuffers) EXPECT_EQ(buffer, std::vector<HalfBits>(Engine::kBufferElements, 0));

  const Engine::Fp16Snapshot empty = Engine::fp16Snapshot(voice(2, 0), 2);
  EXPECT_EQ(empty.position, 3.0f);
  EXPECT_EQ(empty.vBuffers[1], std::vector<HalfBits>(Engine::kBufferElements, 0));
  PocketTtsVoiceCacheSnapshot ragged = voice(2, 2);
  ragged.layers[1].cache.push_back(1);
  const std::pair<std::function<void()>, std::string> failures[] = {
      {[] { Engine::fp16Snapshot(voice(2, 513), 2); }, "Processing failed: voice snapshot seqLen 513 exceeds capacity 512"},
      {[] { Engine::fp16Snapshot(voice(1, 4), 2); }, "Processing failed: voice snapshot layer count 1 != model layer count 2"},
      {[&] { Engine::fp16Snapshot(ragged, 2); }, "Processing failed: voice snapshot layer 1 has 4097 floats, expected 4096"},
  };
  for (const auto& [call, text] : failures) EXPECT_EQ(processingFailure(call), text);
}

TEST_F(StateEngineTest, NeverWritesPastTheCache) {
  engine.reset(Engine::fp16Snapshot(voice(2, 500), 2));  // position 503
  EXPECT_EQ(processingFailure([&] { engine.prefill(vectors(10), 10); }),
            "Processing failed: KV cache position 503 + 10 would pass the cache capacity of 512");
  EXPECT_EQ(kitModel.model().callCount(), 0);
  engine.prefill(vectors(9), 9);
  EXPECT_EQ(engine.position(), 512.0f);
  EXPECT_EQ(processingFailure([&] { engine.generateFrame(std::vector<float>(32), std::vector<float>(32)); }),
            "Processing failed: KV cache position 512 + 1 would pass the cache capacity of 512");
  EXPECT_EQ(engine.position(), 512.0f);
  kitModel.model().omitOutput("is_eos");
  engine.resetToZero();
  try {
    engine.generateFrame(std::vector<float>(32), std::vector<float>(32));
    FAIL() << "no error";
  } catch (const pml::MLError& error) {
    EXPECT_EQ(error.code(), pml::MLError::Code::predictionFailed);
    EXPECT_STREQ(error.what(), "Model pocket_state.mlmodelc: the prediction did not produce output 'is_eos'");
  }
  EXPECT_EQ(engine.position(), 0.0f);
}

TEST(StateEngineBuffers, StridedBuffersReadAndWriteLikeDenseOnes) {
  std::vector<HalfBits> values(Engine::kBufferElements);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<HalfBits>(i * 7);
  const pml::MultiArray dense = pml::MultiArray::make({1, 512, 16, 64}, pml::DataType::float16);
  // Rows of 64 padded to 80, and a gap between positions.
  const pml::MultiArray padded = pml::MultiArray::make({1, 512, 16, 64}, pml::DataType::float16, {700000, 1300, 80, 1});
  for (const auto* buffer : {&dense, &padded}) {
    Engine::writeBuffer(*buffer, values, "k_cache0");
    EXPECT_EQ(Engine::readBuffer(*buffer, "k_cache0"), values);
  }
  // The padding is never written.
  EXPECT_EQ(padded.dataAs<HalfBits>()[64], 0);
  EXPECT_EQ(padded.dataAs<HalfBits>()[80], values[64]);

  const auto kindOf = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const Engine::StateError& error) {
      return error.kind();
    }
    ADD_FAILURE() << "no error";
    return Engine::StateError::Kind::missingOutput;
  };
  const pml::MultiArray rank3 = pml::MultiArray::make({512, 16, 64}, pml::DataType::float16, {1100, 64, 1});
  const pml::MultiArray single = pml::MultiArray::make({1, 512, 16, 64}, pml::DataType::float32);
  EXPECT_EQ(kindOf([&] { Engine::writeBuffer(rank3, values, "v_cache1"); }), Engine::StateError::Kind::unsupportedStateLayout);
  EXPECT_EQ(kindOf([&] { Engine::readBuffer(single, "v_cache1"); }), Engine::StateError::Kind::unsupportedStateLayout);
  try {
    Engine::writeBuffer(dense, std::vector<HalfBits>(10), "v_cache1");
    FAIL() << "no error";
  } catch (const Engine::StateError& error) {
    EXPECT_EQ(error.kind(), Engine::StateError::Kind::stateBufferMismatch);
    EXPECT_EQ(error.expected(), 10);
    EXPECT_EQ(error.actual(), Engine::kBufferElements);
    EXPECT_STREQ(error.what(), "stateBufferMismatch(name: v_cache1, expected: 10, actual: 524288)");
  }
}

}  // namespace
}  // namespace kestrelvox

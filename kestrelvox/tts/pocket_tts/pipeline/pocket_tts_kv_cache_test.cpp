#include <gtest/gtest.h>

#include <cmath>

#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/tts/pocket_tts/assets/pocket_tts_constants_loader.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_synthesizer.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/pocket_tts/pocket_tts_files.h"
#include "test_support/pocket_tts/synthetic_transformer.h"

namespace kestrelvox {
namespace {

namespace kit = test_support::pocket_tts;
namespace pml = platform::ml;
using Synth = PocketTtsSynthesizer;
using Kind = PocketTtsLayerKeys::ModelKind;
using kit::processingFailure;

std::vector<float> rowOf(float value) {
  std::vector<float> row(1024);
  for (int j = 0; j < 1024; ++j) row[j] = value + static_cast<float>(j) / 4096;
  return row;
}

std::vector<float> rows(int count, float first = 1) {
  std::vector<float> flat;
  for (int r = 0; r < count; ++r) {
    const std::vector<float> row = rowOf(first + static_cast<float>(r));
    flat.insert(flat.end(), row.begin(), row.end());
  }
  return flat;
}

PocketTtsVoiceCacheSnapshot snapshot(int layers, std::int64_t seqLen, std::int64_t offset) {
  PocketTtsVoiceCacheSnapshot result{.cacheSeqLen = seqLen};
  for (int i = 0; i < layers; ++i)
    result.layers.push_back({.cache = std::vector<float>(static_cast<std::size_t>(seqLen * 2048), 3.0f + i),
                             .offset = offset});
  return result;
}

class KVCacheTest : public ::testing::Test {
 protected:
  test_support::TemporaryDirectory folder;
  kit::SyntheticTransformer stacked{folder / "gpu", 2, kit::TransformerLayout::stacked};
  kit::SyntheticTransformer split{folder / "ane", 2, kit::TransformerLayout::split};
  pml::Model condStep = stacked.condStep().load();
  pml::Model condPrefill = stacked.condPrefill().load();
  pml::Model flowLM = stacked.flowLM().load();
  PocketTtsLayerKeys conditionerKeys =
      PocketTtsLayerKeys::discover(condPrefill.description(), Kind::conditioner, 2, "cond_prefill");
  PocketTtsLayerKeys flowKeys = PocketTtsLayerKeys::discover(flowLM.description(), Kind::flowLM, 2, "flowlm_step");
};

TEST_F(KVCacheTest, BatchedPrefillWindows) {
  struct Case {
    int tokenCount;
    std::size_t flatRows;
    std::vector<float> validLens;
  };
  for (const Case& c : {Case{0, 0, {}}, Case{256, 256, {256}}, Case{257, 257, {256, 1}}, Case{3, 2, {3}}}) {
    SCOPED_TRACE(c.tokenCount);
    stacked.condPrefill().model().reset();
    Synth::KVCacheState state = Synth::emptyKVCacheState(2, false);
    const Synth::KVCacheState before = state;
    const std::vector<float> flat = rows(static_cast<int>(c.flatRows));
    Synth::runCondPrefill(flat, c.tokenCount, state, condPrefill, conditionerKeys);
    const auto calls = stacked.condPrefill().model().calls();
    ASSERT_EQ(calls.size(), c.validLens.size());
    for (std::size_t k = 0; k < calls.size(); ++k)
      EXPECT_EQ(calls[k].inputs.featureValue("valid_len")->multiArrayValue().value(0), c.validLens[k]);
    if (c.tokenCount == 0) {
      EXPECT_EQ(state.caches, before.caches);
      continue;
    }
    EXPECT_EQ(Synth::cachePosition(state), static_cast<float>(c.tokenCount));
    for (int r = 0; r < c.tokenCount; ++r) {
      const std::vector<float> expected =
          static_cast<std::size_t>(r) < c.flatRows ? rowOf(1.0f + static_cast<float>(r)) : std::vector<float>(1024);
      for (int layer = 0; layer < 2; ++layer)
        ASSERT_EQ(kit::SyntheticTransformer::cacheRow(state.caches[layer], r), expected) << r;
    }
    if (c.tokenCount == 257) {
      // The second window holds row 256 in its first row, zeros elsewhere.
      const std::vector<float> second = calls[1].inputs.featureValue("conditioning")->multiArrayValue().toFloatVector();
      EXPECT_EQ(std::vector<float>(second.begin(), second.begin() + 1024), rowOf(257.0f));
      EXPECT_TRUE(std::all_of(second.begin() + 1024, second.end(), [](float v) { return v == 0; }));
    }
  }
}

TEST_F(KVCacheTest, VoicesAndText) {
  const test_support::TemporaryDirectory pack;
  kit::writeLanguagePack(pack.path(), {.layers = 2, .voiceCacheSeqLen = 4});
  const PocketTtsVoiceData snapshotVoice = PocketTtsConstantsLoader::loadVoice("alba", pack.path());
  const std::vector<std::vector<float>> text{rowOf(50), rowOf(51), rowOf(52)};
  const std::vector<float> bos = rowOf(-7);
  const PocketTtsVoiceData cloned{.audioPrompt = rows(2, 20), .promptLength = 2};

  struct Case {
    const char* name;
    PocketTtsVoiceData voice;
    std::optional<std::vector<float>> bosBeforeVoice;
    bool fast;
    bool prefillKeys;
    float position;
    std::vector<std::pair<int, std::vector<float>>> rowsAt;  // position, key row
    int stepCalls, prefillCalls;
  };
  const Case cases[] = {
      // Layer 0 of the kit's voice has offset 4 (cacheSeqLen + layer).
      {"snapshot, no bos needed", snapshotVoice, std::nullopt, true, true, 7, {{4, rowOf(50)}, {6, rowOf(52)}}, 0, 1},
      {"no voice", PocketTtsVoiceData{}, std::nullopt, true, true, 3, {{0, rowOf(50)}}, 0, 1},
      {"cloned, batched", cloned, bos, true, true, 6, {{0, bos}, {1, rowOf(20)}, {2, rowOf(21)}, {3, rowOf(50)}}, 0, 2},
      {"cloned, one row at a time", cloned, bos, false, true, 6, {{0, bos}, {2, rowOf(21)}, {5, rowOf(52)}}, 6, 0},
      {"fast without prefill keys", cloned, bos, true, false, 6, {{0, bos}, {5, rowOf(52)}}, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stacked.condStep().model().reset();
    stacked.condPrefill().model().reset();
    const Synth::KVCacheState state = Synth::prefillKVCache(
        c.voice, text, c.bosBeforeVoice, condStep, conditionerKeys, condPrefill,
        c.prefillKeys ? std::optional<PocketTtsLayerKeys>(conditionerKeys) : std::nullopt, c.fast);
    EXPECT_EQ(Synth::cachePosition(state), c.position);
    for (const auto& [position, row] : c.rowsAt)
      EXPECT_EQ(kit::SyntheticTransformer::cacheRow(state.caches[0], position), row) << position;
    EXPECT_EQ(stacked.condStep().model().callCount(), c.stepCalls);
    EXPECT_EQ(stacked.condPrefill().model().callCount(), c.prefillCalls);
  }
  // The snapshot's own rows are in place.
  const Synth::KVCacheState restored = Synth::kvCacheStateFromSnapshot(*snapshotVoice.cacheSnapshot, 2, false);
  const std::vector<float> layer1 = kit::voiceCacheValues(1, 4);
  EXPECT_EQ(kit::SyntheticTransformer::cacheRow(restored.caches[1], 3),
            std::vector<float>(layer1.begin() + 3 * 1024, layer1.begin() + 4 * 1024));
  EXPECT_EQ(kit::SyntheticTransformer::cacheRow(restored.caches[1], 0, true),
            std::vector<float>(layer1.begin() + 4 * 1024, layer1.begin() + 5 * 1024));

  const PocketTtsVoiceData longPrompt{.audioPrompt = rows(125), .promptLength = 125};
  const std::pair<std::function<void()>, std::string> failures[] = {
      {[&] { Synth::prefillKVCache(longPrompt, text, std::nullopt, condStep, conditionerKeys, condPrefill, conditionerKeys, true); },
       "Processing failed: PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the "
       "language pack to get constants_bin/bos_before_voice.bin."},
      {[&] { Synth::prefillKVCache(cloned, text, std::vector<float>(1023), condStep, conditionerKeys, condPrefill, conditionerKeys, true); },
       "Processing failed: bos_before_voice has 1023 floats, expected 1024"},
      {[&] {
         const PocketTtsVoiceData shortPrompt{.audioPrompt = rows(1), .promptLength = 2};
         Synth::prefillKVCache(shortPrompt, text, bos, condStep, conditionerKeys, condPrefill, conditionerKeys, true);
       },
       "Processing failed: Voice audio prompt holds 1024 values for 2 frames of 1024"},
  };
  stacked.condStep().model().reset();
  stacked.condPrefill().model().reset();
  for (const auto& [call, text] : failures) EXPECT_EQ(processingFailure(call), text);
  EXPECT_EQ(stacked.condStep().model().callCount() + stacked.condPrefill().model().callCount(), 0);
}

TEST_F(KVCacheTest, Snapshots) {
  const Synth::KVCacheState full = Synth::kvCacheStateFromSnapshot(snapshot(2, 512, 512), 2, true);
  EXPECT_EQ(kit::SyntheticTransformer::cacheRow(full.caches[0], 511), std::vector<float>(1024, 3.0f));
  EXPECT_EQ(kit::SyntheticTransformer::cacheRow((*full.vCaches)[1], 511), std::vector<float>(1024, 4.0f));
  const Synth::KVCacheState empty = Synth::kvCacheStateFromSnapshot(snapshot(2, 0, 9), 2, false);
  EXPECT_EQ(kit::SyntheticTransformer::cacheRow(empty.caches[0], 0), std::vector<float>(1024));
  EXPECT_EQ(empty.positions[1].value(0), 9);
  PocketTtsVoiceCacheSnapshot ragged = snapshot(2, 4, 4);
  ragged.layers[1].cache.pop_back();
  const std::pair<std::function<void()>, std::string> failures[] = {
      {[] { Synth::kvCacheStateFromSnapshot(snapshot(2, 513, 0), 2, false); },
       "Processing failed: voice snapshot seqLen 513 exceeds model capacity 512"},
      {[] { Synth::kvCacheStateFromSnapshot(snapshot(6, 1, 0), 24, false); },
       "Processing failed: voice snapshot layer count 6 != model layer count 24"},
      {[&] { Synth::kvCacheStateFromSnapshot(ragged, 2, false); },
       "Processing failed: voice snapshot layer 1 has 8191 floats, expected 8192"},
  };
  for (const auto& [call, text] : failures) EXPECT_EQ(processingFailure(call), text);
}

TEST_F(KVCacheTest, FlowLMStepsAdoptTheModelsArrays) {
  stacked.setCopyCaches(true);
  Synth::KVCacheState state = Synth::emptyKVCacheState(2, false);
  const pml::MultiArray nan = Synth::createNaNSequence();
  const pml::MultiArray bos = Synth::createBosEmbedding(kit::bosEmbeddingValues());
  const Synth::FlowLMStep first = Synth::runFlowLMStep(nan, bos, state, flowLM, flowKeys);
  EXPECT_EQ(first.eosLogit, -10.0f);
  EXPECT_EQ(first.transformerOut.value(0), 0.25);
  const Synth::KVCacheState afterFirst = state;
  Synth::runFlowLMStep(Synth::createSequenceFromLatent(std::vector<float>(32, 0.5f)), bos, state, flowLM, flowKeys);
  const auto calls = stacked.flowLM().model().calls();
  ASSERT_EQ(calls.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const std::string n = std::to_string(i);
    // The second step took what the first returned, not what it was given.
    EXPECT_EQ(calls[1].inputs.featureValue("cache" + n)->multiArrayValue(), afterFirst.caches[i]);
    EXPECT_NE(calls[0].inputs.featureValue("cache" + n)->multiArrayValue(), afterFirst.caches[i]);
    EXPECT_EQ(calls[1].inputs.featureValue("position" + n)->multiArrayValue(), afterFirst.positions[i]);
  }
  EXPECT_EQ(calls[0].inputs.featureValue("bos_emb")->multiArrayValue(), bos);
  EXPECT_EQ(Synth::cachePosition(state), 2.0f);
  EXPECT_TRUE(std::isnan(kit::SyntheticTransformer::cacheRow(state.caches[0], 0)[0]));
  EXPECT_EQ(kit::SyntheticTransformer::cacheRow(state.caches[0], 1)[0], 0.5f);

  // Split builds take no BOS input.
  const pml::Model aneFlow = split.flowLM().load();
  Synth::KVCacheState splitState = Synth::emptyKVCacheState(2, true);
  Synth::runFlowLMStep(nan, bos, splitState, aneFlow, PocketTtsLayerKeys::aneKeys(2, Kind::flowLM));
  EXPECT_FALSE(split.flowLM().model().calls()[0].inputs.featureValue("bos_emb"));
  EXPECT_EQ(Synth::cachePosition(splitState), 1.0f);

  // Keys without an EOS output: nothing runs, the state stays.
  PocketTtsLayerKeys noEos = flowKeys;
  noEos.eosLogit.reset();
  const Synth::KVCacheState before = state;
  EXPECT_EQ(processingFailure([&] { Synth::runFlowLMStep(nan, bos, state, flowLM, noEos); }),
            "Processing failed: flowlm_step layer keys missing transformer/eos outputs");
  EXPECT_EQ(stacked.flowLM().model().callCount(), 2);
  EXPECT_EQ(state.caches, before.caches);
}

TEST_F(KVCacheTest, TheCacheIsNeverWrittenPastItsCapacity) {
  Synth::KVCacheState nearlyFull = Synth::kvCacheStateFromSnapshot(snapshot(2, 4, 510), 2, false);
  EXPECT_EQ(processingFailure([&] { Synth::runCondPrefill(rows(3), 3, nearlyFull, condPrefill, conditionerKeys); }),
            "Processing failed: KV cache position 510 + 3 would pass the cache capacity of 512");
  EXPECT_EQ(stacked.condPrefill().model().callCount(), 0);
  Synth::runCondPrefill(rows(2), 2, nearlyFull, condPrefill, conditionerKeys);  // up to 512 exactly
  const pml::MultiArray nan = Synth::createNaNSequence();
  EXPECT_EQ(processingFailure([&] { Synth::runFlowLMStep(nan, nan, nearlyFull, flowLM, flowKeys); }),
            "Processing failed: KV cache position 512 + 1 would pass the cache capacity of 512");
  EXPECT_EQ(stacked.flowLM().model().callCount(), 0);
  // A position that is no number is never converted to an integer.
  nearlyFull.positions[0].setValue(0, std::nan(""));
  EXPECT_EQ(processingFailure([&] { Synth::runFlowLMStep(nan, nan, nearlyFull, flowLM, flowKeys); }),
            "Processing failed: KV cache position nan + 1 would pass the cache capacity of 512");
  const std::pair<float, std::string> texts[] = {{7.9f, "7"}, {-3.5f, "-3"}, {3e9f, formatFloat(3e9f)},
                                                 {INFINITY, formatFloat(INFINITY)}};
  for (const auto& [position, text] : texts) EXPECT_EQ(Synth::positionText(position), text);
}

TEST_F(KVCacheTest, ClonesAndBrokenInvariants) {
  Synth::KVCacheState source = Synth::emptyKVCacheState(2, false);
  for (auto& cache : source.caches) cache = cache.converted(pml::DataType::float16);
  source.positions[0] = pml::MultiArray::make({1}, pml::DataType::float32, {4});  // strided
  const Synth::KVCacheState copy = Synth::cloneKVCacheState(source);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(copy.caches[i], source.caches[i]);
    EXPECT_EQ(copy.caches[i].dataType(), pml::DataType::float16);
  }
  Synth::runCondPrefill(rows(1), 1, source, condPrefill, conditionerKeys);
  EXPECT_EQ(kit::SyntheticTransformer::cacheRow(source.caches[0], 0), rowOf(1));
  EXPECT_EQ(kit::SyntheticTransformer::cacheRow(copy.caches[0], 0), std::vector<float>(1024));
  EXPECT_EQ(Synth::cachePosition(copy), 0.0f);

  Synth::KVCacheState shortState = Synth::emptyKVCacheState(1, false);
  pml::DictionaryFeatureProvider inputs;
  EXPECT_EQ(processingFailure([&] { Synth::addCacheInputs(inputs, shortState, 2); }),
            "Processing failed: KV cache state holds 1 caches and 1 positions for 2 layers");
  EXPECT_EQ(processingFailure([] { Synth::createConditioningToken(std::vector<float>(1500), 1024); }),
            "Processing failed: Conditioning row at 1024 needs 1024 values; the list holds 1500");
}

}  // namespace
}  // namespace kestrelvox

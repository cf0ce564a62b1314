#include "kestrelvox/asr/canary/canary_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "kestrelvox/asr/shared/asr_types.h"
#include "platform/ml/ml_error.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/audio/frame_codes.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/offline_asr/synthetic_canary.h"

namespace kestrelvox {
namespace {

using test_support::offline_asr::SyntheticCanary;
using test_support::offline_asr::SyntheticCanaryOptions;

constexpr int kFirstCode = 5;

// "▁w<i>" for every code a test uses.
std::map<std::int64_t, std::string> scriptPieces() {
  std::map<std::int64_t, std::string> pieces{{3, "<|endoftext|>"}, {16053, "<|en|>"}};
  for (int code = kFirstCode; code <= test_support::audio::kMaxFrameCode; ++code) {
    pieces[code] = "\u2581w" + std::to_string(code);
  }
  return pieces;
}

std::vector<std::int32_t> defaultPrompt() {
  return {CanaryConfig::promptEnTranscribePnc.begin(), CanaryConfig::promptEnTranscribePnc.end()};
}

// `tokens` tokens of three frames each, codes 5, 6, ...
std::vector<int> scriptCodes(int tokens) {
  std::vector<int> codes;
  for (int i = 0; i < tokens; ++i) codes.insert(codes.end(), 3, kFirstCode + i);
  return codes;
}

std::string scriptText(int tokens) {
  std::string text;
  for (int i = 0; i < tokens; ++i) text += (i ? " w" : "w") + std::to_string(kFirstCode + i);
  return text;
}

std::vector<std::int64_t> windowLengths(const SyntheticCanary& kit) {
  std::vector<std::int64_t> lengths;
  for (const auto& call : kit.preprocessorProgram().calls()) {
    lengths.push_back(static_cast<std::int64_t>(call.inputs.featureValue("audio_length")->multiArrayValue().value(0)));
  }
  return lengths;
}

TEST(CanaryManager, CutsLongAudioIntoOverlappingWindows) {
  const std::pair<std::size_t, std::vector<std::int64_t>> cases[] = {
      {240000, {240000}},
      {240001, {240000, 48001}},
      {432000, {240000, 240000}},
      {432001, {240000, 240000, 48001}},
      {0, {0}},
  };
  for (const auto& [samples, lengths] : cases) {
    SyntheticCanary kit(scriptPieces());
    CanaryManager manager(kit.models(), defaultPrompt());
    EXPECT_EQ(manager.transcribe(std::vector<float>(samples, 0.0f)), "");
    EXPECT_EQ(windowLengths(kit), lengths) << samples;
  }
}

TEST(CanaryManager, TranscribesLongAudioWithoutRepeatsAtTheOverlaps) {
  // 40 s: 166 tokens of three frames, the windows starting at 0, 12, 24 and
  // 36 s.
  const int tokens = 166;
  const std::vector<float> audio = test_support::audio::audioForFrameCodes(scriptCodes(tokens), 640000);
  for (const char* layout : {"dense", "strided", "float16"}) {
    SyntheticCanary kit(scriptPieces());
    for (auto* program : {&kit.encoderProgram(), &kit.decoderProgram(), &kit.projectionProgram()}) {
      program->setStridedOutputs(std::string(layout) == "strided");
      program->setFloat16Outputs(std::string(layout) == "float16");
    }
    CanaryManager manager(kit.models(), defaultPrompt());
    EXPECT_EQ(manager.transcribe(audio), scriptText(tokens)) << layout;
    EXPECT_EQ(kit.preprocessorProgram().callCount(), 4) << layout;
  }

  SyntheticCanary kit(scriptPieces());
  CanaryManager manager(kit.models(), defaultPrompt());
  test_support::TemporaryDirectory dir;
  // The same codes at 44.1 kHz (3528 samples a frame).
  const std::vector<float> audio44 = test_support::audio::audioForFrameCodes(scriptCodes(tokens), 1764000, 3528);
  test_support::audio::writeAudioFile(dir.path() / "coded.wav", {audio44}, 44100, test_support::audio::FileKind::wav16);
  EXPECT_EQ(manager.transcribe(dir.path() / "coded.wav"), scriptText(tokens));
}

TEST(CanaryManager, GreedyDecodingStopsAtEndOfSequenceOrAtTheSequenceLength) {
  // One token per frame of one window: more than it can decode.
  std::vector<int> codes;
  for (int t = 0; t < 187; ++t) codes.push_back(kFirstCode + t);
  const std::vector<float> audio = test_support::audio::audioForFrameCodes(codes, 240000);
  auto tokenCount = [](const std::string& text) {
    return text.empty() ? 0 : static_cast<int>(std::count(text.begin(), text.end(), ' ')) + 1;
  };

  struct Case {
    const char* label;
    SyntheticCanaryOptions options;
    int tokens;
  };
  const Case cases[] = {
      {"declared 64", {10, {1, 64}, false}, 54},
      {"undeclared", {10, {}, false}, 118},
      {"flexible", {10, {1, 64}, true}, 118},
  };
  for (const Case& c : cases) {
    SyntheticCanary kit(scriptPieces(), c.options);
    CanaryManager manager(kit.models(), defaultPrompt());
    EXPECT_EQ(tokenCount(manager.transcribe(audio)), c.tokens) << c.label;
    EXPECT_EQ(kit.decoderProgram().callCount(), c.tokens) << c.label;
  }

  SyntheticCanary atOnce(scriptPieces());
  atOnce.setEndOfSequenceAtOnce(true);
  EXPECT_EQ(CanaryManager(atOnce.models(), defaultPrompt()).transcribe(audio), "");
  EXPECT_EQ(atOnce.decoderProgram().callCount(), 1);

  // A prompt filling the sequence leaves nothing to decode.
  SyntheticCanary full(scriptPieces(), {64, {1, 64}, false});
  EXPECT_EQ(CanaryManager(full.models(), std::vector<std::int32_t>(64, 7)).transcribe(audio), "");
  EXPECT_EQ(full.decoderProgram().callCount(), 0);

  EXPECT_THROW(CanaryManager(full.models(), {}), std::invalid_argument);

  SyntheticCanary zero(scriptPieces(), {10, {1, 0}, false});
  EXPECT_EQ(CanaryManager::decoderSequenceLength(zero.models().decoder), CanaryConfig::maxDecoderSteps);
}

TEST(CanaryManager, ModelLengthsAreClampedAndAtLeastOneFrameIsValid) {
  const std::vector<float> audio = test_support::audio::audioForFrameCodes(scriptCodes(10), 0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::optional<float> encoderLength;
    int validFrames;
  };
  for (const Case& c : {Case{0.0f, 1}, Case{-5.0f, 1}, Case{nan, 1}, Case{1000.0f, 188}, Case{std::nullopt, 30}}) {
    SyntheticCanary kit(scriptPieces());
    kit.setEncoderLength(c.encoderLength);
    CanaryManager manager(kit.models(), defaultPrompt());
    const std::string text = manager.transcribe(audio);
    EXPECT_EQ(kit.lastValidFrames(), c.validFrames);
    EXPECT_EQ(text, c.validFrames == 1 ? "w5" : scriptText(10));
  }
  // Without "encoder_length" every frame counts.
  SyntheticCanary absent(scriptPieces(), {.encoderLengthOutput = false});
  EXPECT_EQ(CanaryManager(absent.models(), defaultPrompt()).transcribe(audio), scriptText(10));
  EXPECT_EQ(absent.lastValidFrames(), 188);

  struct LengthCase {
    float processed;
    int features;
  };
  for (const LengthCase& c : {LengthCase{1e12f, std::numeric_limits<std::int32_t>::max()},
                              LengthCase{-1e12f, std::numeric_limits<std::int32_t>::min()}, LengthCase{nan, 0},
                              LengthCase{61.9f, 61}}) {
    SyntheticCanary kit(scriptPieces());
    kit.setProcessedLength(c.processed);
    CanaryManager(kit.models(), defaultPrompt()).transcribe(audio);
    EXPECT_EQ(kit.lastFeaturesLength(), c.features) << c.processed;
  }
}

TEST(CanaryManager, MissingOrShortOutputsFailWithTheModelsMessage) {
  const std::vector<float> audio = test_support::audio::audioForFrameCodes(scriptCodes(3), 0);
  const std::string encoder = "ASR processing failed: Canary encoder produced no `encoder`";
  const std::string decoder = "ASR processing failed: Canary decoder produced no `decoder`";
  // An output the model leaves out fails in the runtime, which names it.
  const auto omitted = [](const std::string& bundle, const std::string& output) {
    return "Model " + bundle + ".mlmodelc: the prediction did not produce output '" + output + "'";
  };
  struct Case {
    std::function<void(SyntheticCanary&)> fault;
    std::string message;
  };
  const Case cases[] = {
      {[](SyntheticCanary& k) { k.preprocessorProgram().omitOutput("processed_length"); },
       omitted("Preprocessor", "processed_length")},
      {[](SyntheticCanary& k) { k.preprocessorProgram().omitOutput("processed"); }, omitted("Preprocessor", "processed")},
      {[](SyntheticCanary& k) { k.encoderProgram().omitOutput("encoder"); }, omitted("EncoderInt4", "encoder")},
      {[](SyntheticCanary& k) { k.setEncoderShape(std::pair<std::int64_t, std::int64_t>{1024, 100}); }, encoder},
      {[](SyntheticCanary& k) { k.setEncoderShape(std::pair<std::int64_t, std::int64_t>{512, 188}); }, encoder},
      {[](SyntheticCanary& k) { k.decoderProgram().omitOutput("decoder"); }, omitted("DecoderInt4", "decoder")},
      // The prompt fills ten rows; the first step reads row 9.
      {[](SyntheticCanary& k) { k.setDecoderRows(9); }, decoder},
      {[](SyntheticCanary& k) { k.projectionProgram().omitOutput("logits"); }, omitted("Projection", "logits")},
  };
  for (const Case& c : cases) {
    SyntheticCanary kit(scriptPieces());
    c.fault(kit);
    CanaryManager manager(kit.models(), defaultPrompt());
    try {
      manager.transcribe(audio);
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const ASRError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    } catch (const platform::ml::MLError& error) {
      EXPECT_EQ(error.code(), platform::ml::MLError::Code::predictionFailed);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

// NaN never won the arg-max, so a projection answering NaN still wrote a
// plausible transcript: a NaN or +infinity among the logits is refused by
// name; -infinity is a token ruled out.
TEST(CanaryManager, NonFiniteLogitsFailNamingTheOutput) {
  const std::vector<float> audio = test_support::audio::audioForFrameCodes(scriptCodes(3), 0);
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    SyntheticCanary kit(scriptPieces());
    kit.projectionProgram().overwriteOutputElement("logits", 2, bad);
    CanaryManager manager(kit.models(), defaultPrompt());
    if (bad < 0) {
      EXPECT_EQ(manager.transcribe(audio), scriptText(3));
      continue;
    }
    try {
      manager.transcribe(audio);
      ADD_FAILURE() << bad << ": no error";
    } catch (const ASRError& error) {
      EXPECT_EQ(std::string(error.what()),
                "ASR processing failed: Canary projection output logits holds a value that is not finite at index 2");
    }
  }
}

TEST(CanaryManager, Detokenizes) {
  const Tokenizer tokenizer(Tokenizer::Vocabulary{
      {10, "\u2581Hello"}, {11, ","}, {12, "\u2581world"}, {13, "<|en|>"}, {14, "\u2581"}});
  struct Case {
    std::vector<std::int32_t> ids;
    std::string text;
  };
  const Case cases[] = {
      {{10, 11, 12}, "Hello, world"},
      {{13, 10, 11, 12}, "Hello, world"},
      {{10, 14, 13, 12}, "Hello  world"},
      {{10, 99, 12}, "Hello world"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CanaryManager::detokenize(c.ids, tokenizer), c.text);
}

}  // namespace
}  // namespace kestrelvox

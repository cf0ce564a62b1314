#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_asr_manager.h"

#include <gtest/gtest.h>

#include <limits>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrelvox/download/download_error.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"
#include "platform/sys/files.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/audio/tone_codes.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/download/hub_test.h"
#include "test_support/process/process_helpers.h"
#include "test_support/streaming/synthetic_nemotron.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using test_support::streaming::kNemotronBlank;
using test_support::streaming::NemotronLayout;
using test_support::streaming::predictorRuns;
using test_support::streaming::StreamingScript;
using test_support::streaming::SyntheticNemotronModels;

using test_support::streaming::kMark;
// Samples per encoder frame, per 2240 ms chunk, and frames per chunk.
constexpr int kNemotronFrame = 1280;
constexpr std::size_t kNemotronChunk = 35840;
constexpr int kChunkFrames = 28;

// Frames of code 1 say "hel" "lo", of code 2 "world"; code 5 says "la" at
// every step.
StreamingScript nemotronWordsScript() { return StreamingScript(kNemotronBlank).word(1, {11, 12}).word(2, {20}).on(5, {30}); }
std::map<std::int64_t, std::string> nemotronVocabulary() {
  return {{11, kMark + "hel"}, {12, "lo"}, {20, kMark + "world"}, {30, kMark + "la"}};
}

// Audio whose 80 ms frame f carries codes[f], then silence up to `total`.
std::vector<float> audioFor(const std::vector<int>& codes, std::size_t total = 0) {
  return test_support::audio::audioForToneCodes(codes, kNemotronFrame, total);
}
// Codes with `code` at each of `frames` and silence elsewhere, `length` long.
std::vector<int> codesAt(std::size_t length, const std::vector<std::pair<std::size_t, int>>& marks) {
  std::vector<int> codes(length, 0);
  for (const auto& [frame, code] : marks) codes.at(frame) = code;
  return codes;
}

platform::audio::PCMBuffer nemotronBufferOf(const std::vector<float>& samples) {
  return test_support::audio::makeFloatBuffer({samples}, 16000);
}

TokenTiming timing(const std::string& piece, int id, std::int64_t frame) {
  const double start = static_cast<double>(frame) * 0.08;
  return {piece, id, start, start + 0.08, 1.0f};
}

// A recognizer loaded from a folder of synthetic models. The programs keep
// no copies of input values; counts start after the load's encoder probe.
struct NemotronRig {
  explicit NemotronRig(bool fused = false, NemotronLayout layout = {}, StreamingScript script = nemotronWordsScript())
      : kit(std::move(script), nemotronVocabulary(), std::move(layout)),
        recognizer(std::make_shared<StreamingNemotronAsrManager>()) {
    kit.setRecordValues(false);
    folder = kit.install(root / "models", {fused, true});
    recognizer->loadModelsFrom(folder);
    for (const std::string& role : {SyntheticNemotronModels::encoderRole, SyntheticNemotronModels::decoderRole,
                                    SyntheticNemotronModels::jointRole, SyntheticNemotronModels::fusedRole}) {
      kit.program(role).reset();
    }
  }
  void feed(const std::vector<float>& samples) const { recognizer->appendAudio(nemotronBufferOf(samples)); }
  int chunks() const { return kit.encoderProgram().callCount(); }
  // The program that picks each token.
  test_support::ml::ProgrammaticModel& stepProgram(bool fused) const {
    return fused ? kit.fusedProgram() : kit.jointProgram();
  }

  SyntheticNemotronModels kit;
  test_support::TemporaryDirectory root;
  fs::path folder;
  std::shared_ptr<StreamingNemotronAsrManager> recognizer;
};

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Runs both decode layouts: separate decoder and joint, or the fused model.
class NemotronByLayout : public ::testing::TestWithParam<bool> {
 protected:
  bool fused() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Layouts, NemotronByLayout, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "fused" : "separate"; });

TEST_P(NemotronByLayout, TranscribesTheScriptWithTimings) {
  NemotronRig rig(fused());
  std::vector<std::string> partials;
  rig.recognizer->setPartialTranscriptCallback([&](const std::string& text) {
    partials.push_back(text);
    EXPECT_EQ(rig.recognizer->getPartialTranscript(), text);  // no lock held
  });
  // Frame 31 is frame 3 of the second chunk: frame base 28.
  EXPECT_EQ(rig.recognizer->process(nemotronBufferOf(audioFor(codesAt(56, {{0, 1}, {3, 2}, {31, 1}}), 2 * kNemotronChunk))), "");
  EXPECT_EQ(rig.chunks(), 2);
  EXPECT_EQ(partials, (std::vector<std::string>{"hello world", "hello world hello"}));
  // 56 frames, each one step that ends in blank plus one per token.
  EXPECT_EQ(rig.stepProgram(fused()).callCount(), 56 + 5);
  if (fused()) {
    EXPECT_EQ(rig.kit.decoderProgram().callCount(), 0);
    EXPECT_EQ(rig.kit.jointProgram().callCount(), 0);
  } else {
    EXPECT_EQ(rig.kit.decoderProgram().callCount(), 56 + 5);
    EXPECT_EQ(rig.kit.fusedProgram().callCount(), 0);
  }

  const auto [text, timings] = rig.recognizer->finishWithTokenTimings();
  EXPECT_EQ(text, "hello world hello");
  EXPECT_EQ(timings,
            (std::vector<TokenTiming>{timing(kMark + "hel", 11, 0), timing("lo", 12, 0), timing(kMark + "world", 20, 3),
                                      timing(kMark + "hel", 11, 31), timing("lo", 12, 31)}));
  EXPECT_DOUBLE_EQ(timings[3].startTime, 2.48);
  EXPECT_DOUBLE_EQ(timings[3].endTime, 2.56);
}

TEST_P(NemotronByLayout, ReadsLogitsOfAnyLayout) {
  NemotronRig rig(fused());
  rig.stepProgram(fused()).setStridedOutputs(true);
  if (!fused()) rig.kit.jointProgram().setFloat16Outputs(true);
  rig.feed(audioFor(codesAt(kChunkFrames, {{0, 1}, {5, 2}})));
  EXPECT_EQ(rig.recognizer->finish(), "hello world");
}

// A chunk that fails leaves the recognizer as it was: the retry decodes it
// once, and the encoder caches advance once per chunk.
TEST_P(NemotronByLayout, AFailedChunkIsDecodedOnceWhenRetried) {
  struct Case {
    const char* role;
    int callInChunk;  // which call of the second chunk fails
  };
  std::vector<Case> cases = {{"encoder", 1}};
  if (fused()) {
    cases.push_back({"decoder_joint", 6});
  } else {
    cases.push_back({"decoder", 6});
    cases.push_back({"joint", 6});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    NemotronRig rig(fused());
    const std::vector<float> audio = audioFor(codesAt(56, {{0, 1}, {29, 2}, {31, 1}}), 2 * kNemotronChunk);
    rig.feed({audio.begin(), audio.begin() + kNemotronChunk});
    rig.recognizer->processBufferedAudio();
    auto& program = rig.kit.program(c.role);
    // Calls 1 to 6 of the second chunk: blank at frame 28, "world" and blank
    // at frame 29, blank at frame 30, "hel" and "lo" at frame 31.
    program.failOnCall(program.callCount() + c.callInChunk);
    rig.feed({audio.begin() + kNemotronChunk, audio.end()});
    EXPECT_THROW(rig.recognizer->processBufferedAudio(), ml::MLError);
    EXPECT_EQ(rig.recognizer->getPartialTranscript(), "hello");
    rig.recognizer->processBufferedAudio();

    EXPECT_EQ(rig.recognizer->getPartialTranscript(), "hello world hello");
    EXPECT_EQ(
        rig.recognizer->getTokenTimings(),
        (std::vector<TokenTiming>{timing(kMark + "hel", 11, 0), timing("lo", 12, 0), timing(kMark + "world", 20, 29),
                                  timing(kMark + "hel", 11, 31), timing("lo", 12, 31)}));
    std::vector<double> lengths;
    for (const auto& call : rig.kit.encoderProgram().calls()) {
      lengths.push_back(call.inputs.multiArray("cache_len").value(0));
    }
    // The caches start at length 1; the failed chunk and its retry see the
    // same ones.
    EXPECT_EQ(lengths, (std::vector<double>{1, 2, 2}));
  }
}

TEST_P(NemotronByLayout, MissingOutputsFailTheChunk) {
  struct Case {
    const char* role;
    const char* output;
    const char* bundle;
    bool fusedLayout;
  };
  const Case cases[] = {
      {"encoder", "encoded", "encoder_int8", false},
      {"encoder", "encoded", "encoder_int8", true},
      {"decoder", "decoder_out", "decoder", false},
      {"decoder", "c_out", "decoder", false},
      {"joint", "logits", "joint", false},
      {"decoder_joint", "logits", "decoder_joint", true},
      {"decoder_joint", "h_out", "decoder_joint", true},
  };
  for (const Case& c : cases) {
    if (c.fusedLayout != fused()) continue;
    SCOPED_TRACE(std::string(c.role) + " without " + c.output);
    NemotronRig rig(fused());
    rig.kit.program(c.role).omitOutput(c.output);
    rig.feed(audioFor(codesAt(kChunkFrames, {{0, 1}})));
    try {
      rig.recognizer->processBufferedAudio();
      FAIL() << "no error";
    } catch (const ml::MLError& error) {
      EXPECT_EQ(error.code(), ml::MLError::Code::predictionFailed);
      EXPECT_EQ(std::string(error.what()), std::string("Model ") + c.bundle +
                                               ".mlmodelc: the prediction did not produce output '" + c.output + "'");
    }
    rig.kit.program(c.role).reset();
    rig.recognizer->processBufferedAudio();
    EXPECT_EQ(rig.recognizer->getPartialTranscript(), "hello");
  }
}

// NaN never won the arg-max, so a joint answering NaN still wrote tokens:
// a NaN or +infinity among the logits fails the chunk naming the output,
// and the chunk decodes once the model answers sense; -infinity is a token
// ruled out.
TEST_P(NemotronByLayout, NonFiniteLogitsFailTheChunkNamingThem) {
  const std::string role = fused() ? "decoder_joint" : "joint";
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    NemotronRig rig(fused());
    rig.kit.program(role).overwriteOutputElement("logits", 3, bad);
    rig.feed(audioFor(codesAt(kChunkFrames, {{0, 1}})));
    if (bad < 0) {
      rig.recognizer->processBufferedAudio();
    } else {
      try {
        rig.recognizer->processBufferedAudio();
        FAIL() << "no error";
      } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        EXPECT_EQ(std::string(error.what()), "ASR processing failed: Nemotron " + role +
                                                 " output logits holds a value that is not finite at index 3");
      }
      rig.kit.program(role).reset();
      rig.recognizer->processBufferedAudio();
    }
    EXPECT_EQ(rig.recognizer->getPartialTranscript(), "hello");
  }
}

// The first chunk after a reset gets nine zero mel frames in front, the next
// one the first chunk's last nine.
TEST(StreamingNemotronAsrManager, MelCacheCarriesThePreviousChunksLastFrames) {
  NemotronRig rig;
  const std::vector<float> audio = test_support::audio::noise(2 * kNemotronChunk, 9, 0.3f);
  rig.feed(audio);
  rig.recognizer->processBufferedAudio();
  const NemotronMelExtractor extractor{
      std::make_shared<AudioMelSpectrogram>(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                                            AudioMelSpectrogram::LogFloorMode::additive, false),
      128, 160};
  const ml::MultiArray first = extractor.melSpectrogram(std::span<const float>(audio.data(), kNemotronChunk));
  const ml::MultiArray second = extractor.melSpectrogram(std::span<const float>(audio.data() + kNemotronChunk, kNemotronChunk));
  ASSERT_EQ(first.shape(), (ml::Shape{1, 128, 225}));

  const auto calls = rig.kit.encoderProgram().calls();
  ASSERT_EQ(calls.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const ml::MultiArray mel = calls[i].inputs.multiArray("mel");
    ASSERT_EQ(mel.shape(), (ml::Shape{1, 128, 233}));
    EXPECT_EQ(calls[i].inputs.multiArray("mel_length").value(0), 233);
    const ml::MultiArray& chunk = i == 0 ? first : second;
    for (std::int64_t b = 0; b < 128; ++b) {
      for (std::int64_t j = 0; j < 233; ++j) {
        const double expected = j >= 9 ? chunk.value({0, b, j - 9}) : i == 0 ? 0.0 : first.value({0, b, 216 + j});
        ASSERT_EQ(mel.value({0, b, j}), expected) << "chunk " << i << " band " << b << " frame " << j;
      }
    }
  }
}

TEST(StreamingNemotronAsrManager, DecodingEdgeCases) {
  NemotronRig rig;
  int partials = 0;
  rig.recognizer->setPartialCallback([&](const std::string&) { ++partials; });
  const std::vector<float> word = audioFor(codesAt(kChunkFrames, {{0, 1}}));

  // No encoder frames: nothing decoded, the time line does not move.
  rig.kit.setEncodedFrames(0);
  rig.feed(word);
  rig.recognizer->processBufferedAudio();
  rig.kit.setEncodedFrames(std::nullopt);
  EXPECT_EQ(rig.kit.decoderProgram().callCount(), 0);
  // Every frame blank: no tokens, and the decoder state stays where it was.
  rig.feed(std::vector<float>(kNemotronChunk, 0.0f));
  rig.recognizer->processBufferedAudio();
  EXPECT_EQ(rig.recognizer->getPartialTranscript(), "");
  EXPECT_EQ(partials, 0);
  const int before = rig.kit.decoderProgram().callCount();
  rig.feed(word);
  rig.recognizer->processBufferedAudio();
  const auto calls = rig.kit.decoderProgram().calls();
  EXPECT_EQ(calls.at(static_cast<std::size_t>(before)).inputs.multiArray("token").value(0), kNemotronBlank);
  EXPECT_EQ(predictorRuns(calls.at(static_cast<std::size_t>(before)).inputs.multiArray("h_in")), 0);
  EXPECT_EQ(rig.recognizer->getTokenTimings().front(), timing(kMark + "hel", 11, kChunkFrames));
  EXPECT_EQ(partials, 1);

  // At most ten tokens at one frame; the next frame goes on from the tenth.
  NemotronRig chatty;
  chatty.feed(audioFor(codesAt(kChunkFrames, {{0, 5}})));
  chatty.recognizer->processBufferedAudio();
  const std::vector<TokenTiming> timings = chatty.recognizer->getTokenTimings();
  EXPECT_EQ(timings, std::vector<TokenTiming>(10, timing(kMark + "la", 30, 0)));
  const auto steps = chatty.kit.decoderProgram().calls();
  ASSERT_GT(steps.size(), 10u);
  EXPECT_EQ(steps[10].inputs.multiArray("token").value(0), 30);  // frame 1's first step
  EXPECT_EQ(predictorRuns(steps[10].inputs.multiArray("h_in")), 10);
}

TEST(StreamingNemotronAsrManager, ChunksAreWholeAndFinishPadsTheRest) {
  {
    NemotronRig rig;
    const std::vector<float> audio = test_support::audio::noise(kNemotronChunk, 4, 0.3f);
    rig.feed({audio.begin(), audio.end() - 1});
    rig.recognizer->processBufferedAudio();
    EXPECT_EQ(rig.chunks(), 0);  // one sample short
    rig.feed({audio.end() - 1, audio.end()});
    rig.recognizer->processBufferedAudio();
    EXPECT_EQ(rig.chunks(), 1);
    rig.recognizer->finish();
    EXPECT_EQ(rig.chunks(), 1);  // nothing was left
  }
  {
    // Two chunks and one sample: the sample waits, then finish() decodes it
    // padded with zeros to a chunk.
    NemotronRig rig;
    const std::vector<float> audio = test_support::audio::noise(2 * kNemotronChunk + 1, 4, 0.3f);
    rig.feed(audio);
    rig.recognizer->processBufferedAudio();
    EXPECT_EQ(rig.chunks(), 2);
    rig.recognizer->finish();
    ASSERT_EQ(rig.chunks(), 3);
    std::vector<float> padded(kNemotronChunk, 0.0f);
    padded[0] = audio.back();
    const NemotronMelExtractor extractor{
        std::make_shared<AudioMelSpectrogram>(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                                              AudioMelSpectrogram::LogFloorMode::additive, false),
        128, 160};
    const ml::MultiArray expected = extractor.melSpectrogram(padded);
    const ml::MultiArray mel = rig.kit.encoderProgram().calls()[2].inputs.multiArray("mel");
    for (std::int64_t b = 0; b < 128; b += 17) EXPECT_EQ(mel.value({0, b, 9}), expected.value({0, b, 0})) << b;
  }
  {
    // Three chunks' worth handed straight to finish(): all of it is decoded.
    NemotronRig rig;
    rig.feed(audioFor(codesAt(3 * kChunkFrames, {{0, 1}, {kChunkFrames, 2}, {2 * kChunkFrames + 1, 1}})));
    EXPECT_EQ(rig.recognizer->finish(), "hello world hello");
    EXPECT_EQ(rig.chunks(), 3);
    EXPECT_EQ(rig.recognizer->finish(), "");
    EXPECT_EQ(rig.chunks(), 3);
  }
}

TEST(StreamingNemotronAsrManager, UtterancesShareTheTimeLineUntilReset) {
  NemotronRig rig;
  const std::vector<float> hello = audioFor(codesAt(kChunkFrames, {{0, 1}}));
  const std::vector<float> world = audioFor(codesAt(kChunkFrames, {{0, 2}}));
  rig.feed(hello);
  const auto first = rig.recognizer->finishWithTokenTimings();
  EXPECT_EQ(first.text, "hello");
  ASSERT_FALSE(first.timings.empty());
  EXPECT_EQ(first.timings.front(), timing(kMark + "hel", 11, 0));
  EXPECT_EQ(rig.recognizer->getPartialTranscript(), "");
  EXPECT_TRUE(rig.recognizer->getTokenTimings().empty());

  // The next utterance continues the stream and its time line.
  rig.feed(world);
  const auto second = rig.recognizer->finishWithTokenTimings();
  EXPECT_EQ(second.text, "world");
  EXPECT_EQ(second.timings, (std::vector<TokenTiming>{timing(kMark + "world", 20, kChunkFrames)}));

  rig.recognizer->reset();
  EXPECT_TRUE(rig.recognizer->lastFinishTokenTimings().empty());
  rig.feed(world);
  EXPECT_EQ(rig.recognizer->finishWithTokenTimings().timings,
            (std::vector<TokenTiming>{timing(kMark + "world", 20, 0)}));
}

TEST(StreamingNemotronAsrManager, TheLoadedFolderSetsTheGeometry) {
  StreamingNemotronAsrManager recognizer(std::nullopt, NemotronChunkSize::ms560);
  EXPECT_EQ(recognizer.displayName(), "Nemotron 0.6B (2240ms)");
  EXPECT_EQ(recognizer.requestedChunkSize(), NemotronChunkSize::ms560);
  EXPECT_EQ(recognizer.mlConfiguration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(recognizer.mlConfiguration().allowLowPrecisionAccumulationOnGPU);

  const SyntheticNemotronModels short560(nemotronWordsScript(), nemotronVocabulary(), NemotronLayout::forChunkMs(560));
  test_support::TemporaryDirectory root;
  recognizer.loadModelsFrom(short560.install(root / "560"));
  EXPECT_EQ(recognizer.displayName(), "Nemotron 0.6B (560ms)");
  EXPECT_EQ(recognizer.config().chunkSamples(), 8960);
  // A folder without metadata keeps the geometry in force.
  const SyntheticNemotronModels plain(nemotronWordsScript(), nemotronVocabulary());
  recognizer.loadModelsFrom(plain.install(root / "plain", {false, false}));
  EXPECT_EQ(recognizer.displayName(), "Nemotron 0.6B (560ms)");
  recognizer.appendAudio(nemotronBufferOf(audioFor(codesAt(7, {{0, 1}}))));  // 8960 samples: one chunk
  recognizer.processBufferedAudio();
  EXPECT_EQ(recognizer.getPartialTranscript(), "hello");
  EXPECT_EQ(plain.encoderProgram().calls().back().inputs.multiArray("mel").shape(), (ml::Shape{1, 128, 65}));

  ml::ModelConfiguration given;
  given.computeUnits = ml::ComputeUnits::cpuOnly;
  EXPECT_EQ(StreamingNemotronAsrManager(given).mlConfiguration().computeUnits, ml::ComputeUnits::cpuOnly);
}

// Geometries that cannot stream fail the load, naming the key, and leave
// the geometry in force.
TEST(StreamingNemotronAsrManager, MetadataThatCannotStreamFailsTheLoad) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"chunk_mel_frames": 0})", "metadata.json: chunk_mel_frames must be at least 1, got 0"},
      {R"({"mel_features": -4})", "metadata.json: mel_features must be at least 1, got -4"},
      {R"({"total_mel_frames": 0})", "metadata.json: total_mel_frames must be at least 1, got 0"},
      {R"({"total_mel_frames": 5})", "metadata.json: total_mel_frames (5) is below pre_encode_cache (9)"},
      {R"({"pre_encode_cache": -1})", "metadata.json: pre_encode_cache must not be negative, got -1"},
      {R"({"blank_idx": 4294967296})", "metadata.json: blank_idx 4294967296 is not a 32-bit token id"},
  };
  const SyntheticNemotronModels kit(nemotronWordsScript(), nemotronVocabulary());
  test_support::TemporaryDirectory root;
  const fs::path folder = kit.install(root / "models", {false, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    platform::sys::writeFileAtomically(folder / "metadata.json", c.json);
    StreamingNemotronAsrManager recognizer;
    try {
      recognizer.loadModelsFrom(folder);
      FAIL() << "loaded";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
      EXPECT_EQ(std::string(error.what()), std::string("ASR processing failed: ") + c.message);
    }
    EXPECT_EQ(recognizer.config(), NemotronStreamingConfig{});
  }
}

TEST(StreamingNemotronAsrManager, TheLoadProbesTheEncoder) {
  const SyntheticNemotronModels kit(nemotronWordsScript(), nemotronVocabulary());
  test_support::TemporaryDirectory root;
  const fs::path folder = kit.install(root / "models");
  {
    StreamingNemotronAsrManager recognizer;
    recognizer.loadModelsFrom(folder);
    const auto probe = kit.encoderProgram().calls().at(0);
    const ml::MultiArray mel = probe.inputs.multiArray("mel");
    EXPECT_EQ(mel.shape(), (ml::Shape{1, 128, 233}));
    // 0.1, 0.11, 0.12, ... in single precision, again from element 17.
    for (const std::int64_t k : {0, 1, 2, 16}) EXPECT_EQ(mel.value(k), static_cast<float>(k) * 0.01f + 0.1f) << k;
    EXPECT_EQ(mel.value(17), 0.1f);
    EXPECT_NEAR(mel.value(2), 0.12, 1e-6);
    EXPECT_EQ(probe.inputs.multiArray("mel_length").value(0), 233);
    // The probe's cache outputs are not kept: the first chunk starts fresh.
    recognizer.appendAudio(nemotronBufferOf(std::vector<float>(kNemotronChunk, 0.0f)));
    recognizer.processBufferedAudio();
    EXPECT_EQ(kit.encoderProgram().calls().at(1).inputs.multiArray("cache_len").value(0), 1);
  }
  kit.setEncoderSilent(true);
  try {
    StreamingNemotronAsrManager().loadModelsFrom(folder);
    FAIL() << "loaded";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.kind(), ASRError::Kind::encoderInstantiationFailed);
    EXPECT_EQ(std::string(error.what()),
              "Encoder ANE program failed to instantiate: Nemotron int8 encoder returned all-zero output on a "
              "load-time probe \u2014 the ANE program did not instantiate (see CoreML ANEProgramProcessRequestDirect "
              "status=0x12). This is the iPadOS cold-start failure; re-download or update the encoder model.");
  }
  kit.setEncoderSilent(false);
  kit.encoderProgram().omitOutput("encoded");
  try {
    StreamingNemotronAsrManager().loadModelsFrom(folder);
    FAIL() << "loaded";
  } catch (const ml::MLError& error) {
    EXPECT_EQ(error.code(), ml::MLError::Code::predictionFailed);
    EXPECT_STREQ(error.what(), "Model encoder_int8.mlmodelc: the prediction did not produce output 'encoded'");
  }
}

// A fused model is used only with the folder it came from.
TEST(StreamingNemotronAsrManager, AFolderWithoutTheFusedModelDropsAnEarlierOne) {
  NemotronRig rig(true);
  const std::vector<float> word = audioFor(codesAt(kChunkFrames, {{0, 1}}));
  rig.feed(word);
  rig.recognizer->processBufferedAudio();
  const int fusedCalls = rig.kit.fusedProgram().callCount();
  EXPECT_GT(fusedCalls, 0);
  fs::remove_all(rig.folder / "decoder_joint.mlmodelc");
  rig.recognizer->loadModelsFrom(rig.folder);
  rig.feed(word);
  rig.recognizer->processBufferedAudio();
  EXPECT_EQ(rig.kit.fusedProgram().callCount(), fusedCalls);
  EXPECT_GT(rig.kit.jointProgram().callCount(), 0);
  EXPECT_EQ(rig.recognizer->getPartialTranscript(), "hello hello");
}

TEST(StreamingNemotronAsrManager, NothingRunsWithoutModels) {
  StreamingNemotronAsrManager recognizer;
  EXPECT_EQ(recognizer.getPartialTranscript(), "");
  recognizer.appendAudio(nemotronBufferOf(std::vector<float>(kNemotronChunk, 0.0f)));  // buffers without models
  const auto expectNotInitialized = [](const std::function<void()>& body) {
    try {
      body();
      ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
      EXPECT_STREQ(error.what(), "AsrManager not initialized. Call initialize() first.");
    }
  };
  expectNotInitialized([&] { recognizer.processBufferedAudio(); });
  expectNotInitialized([&] { recognizer.finish(); });
  expectNotInitialized([&] { recognizer.process(nemotronBufferOf({0.0f})); });

  NemotronRig rig;
  int partials = 0;
  rig.recognizer->setPartialCallback([&](const std::string&) { ++partials; });
  rig.recognizer->cleanup();
  rig.recognizer->reset();  // re-creates the stream state; the models stay absent
  rig.feed(audioFor(codesAt(kChunkFrames, {{0, 1}})));
  expectNotInitialized([&] { rig.recognizer->processBufferedAudio(); });
  rig.recognizer->loadModelsFrom(rig.folder);
  rig.feed(audioFor(codesAt(kChunkFrames, {{0, 2}})));
  rig.recognizer->processBufferedAudio();
  // The buffer survived the failed call and the load: both chunks decode.
  EXPECT_EQ(rig.recognizer->getPartialTranscript(), "hello world");
  EXPECT_EQ(partials, 2);  // the callback outlived the cleanup
}

TEST(StreamingNemotronAsrManager, StoredModelsAreFoundInTheDefaultCacheRoot) {
  test_support::TemporaryDirectory data;
  test_support::process::ScopedEnvironmentVariable home("XDG_DATA_HOME", data.path().string());
  const SyntheticNemotronModels kit(nemotronWordsScript(), nemotronVocabulary());
  kit.installUnder(data / "Kestrelvox" / "Models");
  ModelHub::setOfflineMode(true);
  StreamingNemotronAsrManager recognizer;
  std::exception_ptr failure;
  try {
    recognizer.loadModels();
  } catch (...) {
    failure = std::current_exception();
  }
  ModelHub::setOfflineMode(false);
  ASSERT_FALSE(failure) << describe(failure);
  recognizer.appendAudio(nemotronBufferOf(audioFor(codesAt(kChunkFrames, {{0, 1}}))));
  EXPECT_EQ(recognizer.finish(), "hello");
}

class StreamingNemotronHubTest : public HubTest {};

TEST_F(StreamingNemotronHubTest, LoadsTheRequestedChunkSizeThroughTheModelHub) {
  const SyntheticNemotronModels long2240(nemotronWordsScript(), nemotronVocabulary(), NemotronLayout::forChunkMs(2240));
  const SyntheticNemotronModels short560(nemotronWordsScript(), nemotronVocabulary(), NemotronLayout::forChunkMs(560));
  long2240.serve(*hub);
  short560.serve(*hub);
  test_support::TemporaryDirectory root;

  StreamingNemotronAsrManager byDefault;
  ProgressReports progress;
  byDefault.loadModels(root.path(), std::nullopt, progress.handler());
  EXPECT_EQ(byDefault.displayName(), "Nemotron 0.6B (2240ms)");
  EXPECT_TRUE(fs::exists(root / "nemotron-streaming" / "2240ms" / "encoder" / "encoder_int8.mlmodelc"));
  EXPECT_FALSE(fs::exists(root / "nemotron-streaming" / "560ms"));
  EXPECT_FALSE(progress.list.empty());

  ml::ModelConfiguration configuration;
  configuration.computeUnits = ml::ComputeUnits::cpuAndGPU;
  StreamingNemotronAsrManager requested(std::nullopt, NemotronChunkSize::ms560);
  requested.loadModels(root.path(), configuration);
  EXPECT_EQ(requested.displayName(), "Nemotron 0.6B (560ms)");
  EXPECT_EQ(requested.mlConfiguration().computeUnits, ml::ComputeUnits::cpuAndGPU);
  requested.appendAudio(nemotronBufferOf(audioFor(codesAt(7, {{1, 2}}))));
  EXPECT_EQ(requested.finish(), "world");
}

}  // namespace
}  // namespace kestrelvox

#include "kestrelvox/asr/streaming/eou/streaming_eou_asr_manager.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/download/download_error.h"
#include "kestrelvox/download/model_hub.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/audio/tone_codes.h"
#include "test_support/base/capture_stderr.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/download/hub_test.h"
#include "test_support/process/process_helpers.h"
#include "test_support/streaming/synthetic_eou.h"

namespace kestrelvox {

// Test names and failure messages show the chunk size's folder name.
void PrintTo(const StreamingChunkSize& size, std::ostream* out) { *out << size.modelSubdirectory(); }

namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using test_support::streaming::EouLayout;
using test_support::streaming::kEouBlank;
using test_support::streaming::kEouToken;
using test_support::streaming::StreamingScript;
using test_support::streaming::SyntheticEouModels;

using test_support::streaming::kMark;

// Frames of code 1 say "hel" "lo", of code 2 "world", of code 4 an id the
// vocabulary lacks; code 3 ends the utterance.
StreamingScript eouManagerWordsScript() {
  return StreamingScript(kEouBlank).word(1, {11, 12}).word(2, {20}).on(3, {kEouToken}).word(4, {999});
}
std::map<std::int64_t, std::string> eouVocabulary() { return {{11, kMark + "hel"}, {12, "lo"}, {20, kMark + "world"}}; }

EouLayout layoutFor(StreamingChunkSize size) {
  if (size == StreamingChunkSize::ms160) return EouLayout::ms160();
  if (size == StreamingChunkSize::ms320) return EouLayout::ms320();
  return EouLayout::ms1280();
}

// Audio whose encoder frame f (of the chunk size's frame length) carries
// codes[f], then silence up to `total` samples.
std::vector<float> audioFor(const std::vector<int>& codes, StreamingChunkSize size, std::size_t total = 0) {
  return test_support::audio::audioForToneCodes(codes, layoutFor(size).frameSamples, total);
}

platform::audio::PCMBuffer eouBufferOf(const std::vector<float>& samples) {
  return test_support::audio::makeFloatBuffer({samples}, 16000);
}

// The features the recognizer's front end gives for one chunk.
std::vector<double> melOf(const std::vector<float>& audio, std::size_t start, std::size_t count) {
  AudioMelSpectrogram front;
  const auto features = front.computeFlat(std::span<const float>(audio.data() + start, count), 0.0f);
  return {features.mel.begin(), features.mel.end()};
}

// A recognizer loaded from a folder of synthetic models. The programs keep
// no copies of the input values (the encoder caches are large); the encoder
// records its calls only when asked.
struct EouRig {
  explicit EouRig(StreamingChunkSize size, std::int64_t debounceMs = 1280, bool debugFeatures = false,
               StreamingScript script = eouManagerWordsScript(), bool withFused = false)
      : kit(std::move(script), eouVocabulary(), layoutFor(size)),
        recognizer(
            std::make_shared<StreamingEouAsrManager>(ml::ModelConfiguration{}, size, debounceMs, debugFeatures)) {
    kit.setRecordValues(false);
    kit.encoderProgram().setRecordCalls(false);
    folder = kit.install(root / "models", withFused);
    recognizer->loadModelsFrom(folder);
  }
  void feed(const std::vector<float>& samples) const { recognizer->appendAudio(eouBufferOf(samples)); }
  int chunks() const { return kit.encoderProgram().callCount(); }
  // The encoder's recorded "cache_last_channel_len" inputs, one per call.
  std::vector<double> cacheLengthsSeen() const {
    std::vector<double> lengths;
    for (const auto& call : kit.encoderProgram().calls()) {
      lengths.push_back(call.inputs.multiArray("cache_last_channel_len").value(0));
    }
    return lengths;
  }

  SyntheticEouModels kit;
  test_support::TemporaryDirectory root;
  fs::path folder;
  std::shared_ptr<StreamingEouAsrManager> recognizer;
};

const StreamingChunkSize kSizes[] = {StreamingChunkSize::ms160, StreamingChunkSize::ms320, StreamingChunkSize::ms1280};

TEST(StreamingChunkSize, GeometryOfTheThreeSizes) {
  struct Case {
    StreamingChunkSize size;
    int chunkSamples, melFrames, durationMs, shiftSamples, validOutputLen, preCacheSize, frameMs;
    const char* subdirectory;
    Repo repo;
    const char* displayName;
  };
  const Case cases[] = {
      {StreamingChunkSize::ms160, 2560, 17, 160, 1280, 2, 16, 40, "160ms", Repo::parakeetEou160,
       "Parakeet EOU 120M (160ms)"},
      {StreamingChunkSize::ms320, 10080, 64, 630, 5120, 4, 9, 80, "320ms", Repo::parakeetEou320,
       "Parakeet EOU 120M (630ms)"},
      {StreamingChunkSize::ms1280, 20480, 129, 1280, 20480, 16, 16, 80, "1280ms", Repo::parakeetEou1280,
       "Parakeet EOU 120M (1280ms)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subdirectory);
    EXPECT_EQ(c.size.chunkSamples(), c.chunkSamples);
    EXPECT_EQ(c.size.melFrames(), c.melFrames);
    EXPECT_EQ(c.size.durationMs(), c.durationMs);
    EXPECT_EQ(c.size.shiftSamples(), c.shiftSamples);
    EXPECT_EQ(c.size.validOutputLen(), c.validOutputLen);
    EXPECT_EQ(c.size.preCacheSize(), c.preCacheSize);
    EXPECT_EQ(c.size.frameDurationMs(), c.frameMs);
    EXPECT_EQ(c.size.modelSubdirectory(), c.subdirectory);
    EXPECT_EQ(c.size.repo(), c.repo);
    EXPECT_EQ(fs::path(c.repo.folderName()).filename(), c.subdirectory);
    EXPECT_EQ(StreamingEouAsrManager(ml::ModelConfiguration{}, c.size).displayName(), c.displayName);
    // A full chunk yields the mel frames the encoder is built for.
    EXPECT_EQ(melOf(std::vector<float>(c.chunkSamples), 0, c.chunkSamples).size(),
              static_cast<std::size_t>(128 * c.melFrames));
  }
}

class StreamingEouBySize : public ::testing::TestWithParam<StreamingChunkSize> {};

INSTANTIATE_TEST_SUITE_P(AllSizes, StreamingEouBySize, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return info.param.modelSubdirectory(); });

// The script's tokens, at their frames, through the recognizer interface.
TEST_P(StreamingEouBySize, TranscribesTheScript) {
  const StreamingChunkSize size = GetParam();
  EouRig rig(size);
  const std::shared_ptr<StreamingAsrManager> recognizer = rig.recognizer;
  std::vector<std::string> partials;
  recognizer->setPartialTranscriptCallback([&](const std::string& text) {
    partials.push_back(text);
    // Called without the recognizer's lock held.
    EXPECT_EQ(rig.recognizer->getPartialTranscript(), text);
  });

  // Tokens at frames 0, 0, 1, 2, 3, 3; 16 frames fill whole chunks of every
  // size, and a chunk of silence lets the last of them complete.
  const std::vector<int> codes = {1, 2, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const int frame = layoutFor(size).frameSamples;
  recognizer->appendAudio(eouBufferOf(audioFor(codes, size, codes.size() * frame + size.chunkSamples())));
  recognizer->processBufferedAudio();

  const auto ms = static_cast<std::int64_t>(size.frameDurationMs());
  const auto timestamps = std::dynamic_pointer_cast<StreamingAsrTokenTimestampProvider>(recognizer);
  const auto raw = std::dynamic_pointer_cast<StreamingAsrRawTokenProvider>(recognizer);
  ASSERT_TRUE(timestamps && raw);
  EXPECT_EQ(recognizer->getPartialTranscript(), "hello world hello");
  // ms160: 0 and 40 ms in the first chunk, 80 and 120 ms in the second.
  EXPECT_EQ(timestamps->getTokenTimestampsMs(), (std::vector<std::int64_t>{0, 0, ms, 2 * ms, 3 * ms, 3 * ms}));
  EXPECT_EQ(raw->getRawTokenStrings(),
            (std::vector<std::string>{kMark + "hel", "lo", kMark + "world", "<id:999>", kMark + "hel", "lo"}));
  // One partial per chunk with tokens: frames 0 to 3 lie in two chunks of
  // 160 ms and in the first chunk of the other sizes.
  const std::size_t chunksWithTokens = size == StreamingChunkSize::ms160 ? 2 : 1;
  ASSERT_EQ(partials.size(), chunksWithTokens);
  EXPECT_EQ(partials.back(), "hello world hello");

  EXPECT_EQ(recognizer->finish(), "hello world hello");
  EXPECT_EQ(recognizer->getPartialTranscript(), "");
  EXPECT_TRUE(timestamps->getTokenTimestampsMs().empty());
  EXPECT_TRUE(raw->getRawTokenStrings().empty());
}

// Each chunk advances the buffer by the shift; the rest stays buffered.
TEST(StreamingEouAsrManager, ChunksAdvanceByTheShift) {
  struct Case {
    StreamingChunkSize size;
    std::size_t first;  // samples appended first
    std::vector<std::size_t> starts;
    std::size_t more;  // samples appended next
    std::vector<std::size_t> moreStarts;
  };
  const Case cases[] = {
      // 4000 samples: [0, 2560) and [1280, 3840), 1440 left; 1120 more make
      // the next chunk [2560, 5120).
      {StreamingChunkSize::ms160, 4000, {0, 1280}, 1120, {2560}},
      // Chunks that do not overlap.
      {StreamingChunkSize::ms1280, 2 * 20480 + 100, {0, 20480}, 20380, {40960}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size.modelSubdirectory());
    EouRig rig(c.size);
    rig.kit.encoderProgram().setRecordCalls(true);
    const std::vector<float> audio = test_support::audio::noise(c.first + c.more, 7, 0.3f);
    rig.feed({audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(c.first)});
    rig.recognizer->processBufferedAudio();
    EXPECT_EQ(rig.chunks(), static_cast<int>(c.starts.size()));
    rig.feed({audio.begin() + static_cast<std::ptrdiff_t>(c.first), audio.end()});
    rig.recognizer->processBufferedAudio();

    std::vector<std::size_t> starts = c.starts;
    starts.insert(starts.end(), c.moreStarts.begin(), c.moreStarts.end());
    const auto calls = rig.kit.encoderProgram().calls();
    ASSERT_EQ(calls.size(), starts.size());
    const auto chunk = static_cast<std::size_t>(c.size.chunkSamples());
    for (std::size_t i = 0; i < starts.size(); ++i) {
      EXPECT_EQ(calls[i].inputs.multiArray("audio_signal").toDoubleVector(), melOf(audio, starts[i], chunk)) << i;
      EXPECT_EQ(calls[i].inputs.multiArray("audio_length").value(0), c.size.melFrames()) << i;
      // The caches each chunk returned are fed to the next one.
      EXPECT_EQ(calls[i].inputs.multiArray("cache_last_channel_len").value(0), static_cast<double>(i)) << i;
      EXPECT_EQ(calls[i].inputs.multiArray("pre_cache").shape(), (ml::Shape{1, 128, c.size.preCacheSize()}));
    }
  }
}

TEST(StreamingEouAsrManager, EndOfUtteranceIsDebouncedInAudioAndLatched) {
  struct Case {
    const char* name;
    StreamingChunkSize size;
    std::int64_t debounceMs;
    std::vector<int> codes;
    std::vector<std::int64_t> eouTimesMs;
    int confirmedAtChunk;  // 1-based; 0 when nothing is confirmed
    std::string callbackText;
    int partialCalls;
  };
  // The end of utterance comes in chunk 1 (0-based) where a case does not
  // say otherwise; 1280 ms is 16 chunks of 160 ms, 4 of 630 ms (a shift of
  // 320 ms) and 1 of 1280 ms later.
  std::vector<int> ms160(40, 0), ms320(30, 0), ms1280(48, 0), first(40, 0), tokensThen(40, 0), cancelled(40, 0),
      twice(40, 0);
  ms160[0] = 1, ms160[2] = 3;
  ms320[0] = 1, ms320[4] = 3;
  ms1280[0] = 1, ms1280[16] = 3;
  first[0] = 3;
  tokensThen[0] = 1, tokensThen[1] = 3;
  cancelled[2] = 3, cancelled[10] = 2;
  twice[0] = 3, twice[2] = 2, twice[4] = 3;
  const Case cases[] = {
      {"ms160", StreamingChunkSize::ms160, 1280, ms160, {18 * 80}, 18, "hello", 1},
      {"ms320", StreamingChunkSize::ms320, 1280, ms320, {6 * 320}, 6, "hello", 1},
      {"ms1280", StreamingChunkSize::ms1280, 1280, ms1280, {3 * 1280}, 3, "hello", 1},
      // Confirmed in the reporting chunk, at the audio processed up to its
      // shift; the callback gets the (empty) transcript.
      {"debounce 0", StreamingChunkSize::ms160, 0, first, {80}, 1, "", 0},
      // Tokens before the token in the same chunk start nothing.
      {"tokens then end", StreamingChunkSize::ms160, 0, tokensThen, {}, 0, "", 1},
      // Tokens cancel a pending one.
      {"cancelled", StreamingChunkSize::ms160, 1280, cancelled, {}, 0, "", 1},
      // After a confirmation another end of utterance is not confirmed.
      {"latched", StreamingChunkSize::ms160, 0, twice, {80}, 1, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EouRig rig(c.size, c.debounceMs);
    int confirmedAt = 0, eouCalls = 0, partialCalls = 0;
    std::string text = "unset";
    rig.recognizer->setEouCallback([&](const std::string& transcript) {
      ++eouCalls;
      confirmedAt = rig.chunks();
      text = transcript;
      EXPECT_EQ(rig.recognizer->getEouTimestampsMs(), c.eouTimesMs);
    });
    rig.recognizer->setPartialCallback([&](const std::string&) { ++partialCalls; });
    const int frame = layoutFor(c.size).frameSamples;
    rig.feed(audioFor(c.codes, c.size, c.codes.size() * frame));
    rig.recognizer->processBufferedAudio();

    EXPECT_EQ(rig.recognizer->getEouTimestampsMs(), c.eouTimesMs);
    EXPECT_EQ(rig.recognizer->eouDetected(), !c.eouTimesMs.empty());
    EXPECT_EQ(eouCalls, c.eouTimesMs.empty() ? 0 : 1);
    EXPECT_EQ(confirmedAt, c.confirmedAtChunk);
    if (eouCalls > 0) {
      EXPECT_EQ(text, c.callbackText);
    }
    EXPECT_EQ(partialCalls, c.partialCalls);
  }
}

TEST(StreamingEouAsrManager, ResetEndsTheLatchAndKeepsTheCallbacks) {
  EouRig rig(StreamingChunkSize::ms160, 0);
  int eouCalls = 0;
  rig.recognizer->setEouCallback([&](const std::string&) { ++eouCalls; });
  const std::vector<float> audio = audioFor({3, 0, 0, 0}, StreamingChunkSize::ms160);
  rig.feed(audio);
  rig.recognizer->processBufferedAudio();
  rig.feed(audio);
  rig.recognizer->processBufferedAudio();
  EXPECT_EQ(eouCalls, 1);
  EXPECT_EQ(rig.recognizer->getEouTimestampsMs(), (std::vector<std::int64_t>{80}));

  rig.recognizer->reset();
  EXPECT_FALSE(rig.recognizer->eouDetected());
  EXPECT_TRUE(rig.recognizer->getEouTimestampsMs().empty());
  rig.feed(audio);
  rig.recognizer->processBufferedAudio();
  EXPECT_EQ(eouCalls, 2);
  // The time line starts again from the reset.
  EXPECT_EQ(rig.recognizer->getEouTimestampsMs(), (std::vector<std::int64_t>{80}));
}

// finish() decodes every complete chunk and then all of the rest, padded.
TEST(StreamingEouAsrManager, FinishDecodesAllBufferedAudio) {
  struct Case {
    StreamingChunkSize size;
    std::vector<int> codes;
    std::size_t samples;  // 0: the codes' length
    const char* text;
  };
  std::vector<int> long1280(18, 0);
  long1280[0] = 1, long1280[16] = 2, long1280[17] = 1;
  const Case cases[] = {
      // Shorter than one chunk: padded to one.
      {StreamingChunkSize::ms160, {1}, 1000, "hello"},
      // Three chunks' worth, and a rest longer than one shift.
      {StreamingChunkSize::ms160, {1, 0, 0, 0, 2, 0, 0, 1, 0}, 0, "hello world hello"},
      {StreamingChunkSize::ms320, {1, 0, 0, 0, 2, 0, 0, 0, 1}, 0, "hello world hello"},
      {StreamingChunkSize::ms1280, long1280, 0, "hello world hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size.modelSubdirectory() + " " + c.text);
    EouRig rig(c.size);
    const std::vector<float> audio = audioFor(c.codes, c.size, c.samples);
    if (c.samples > 0) {
      EXPECT_EQ(rig.recognizer->process(eouBufferOf({audio.begin(), audio.begin() + c.samples})), "");
      EXPECT_EQ(rig.chunks(), 0);
    } else {
      rig.feed(audio);
    }
    EXPECT_EQ(rig.recognizer->finish(), c.text);
    EXPECT_EQ(rig.recognizer->finish(), "");  // nothing left
  }
}

// A chunk that fails leaves everything as it was, so the retry decodes it
// once: same text and timestamps, and the encoder caches advance once per
// chunk.
TEST(StreamingEouAsrManager, AFailedChunkIsDecodedOnceWhenRetried) {
  const std::vector<int> codes = {1, 0, 2, 1, 0, 0, 0, 0};
  struct Case {
    const char* model;
    int callInChunk;  // which call of the second chunk fails
  };
  for (const Case& c : {Case{"encoder", 1}, Case{"decoder", 3}, Case{"joint", 3}}) {
    SCOPED_TRACE(c.model);
    EouRig rig(StreamingChunkSize::ms160);
    rig.kit.encoderProgram().setRecordCalls(true);
    const std::vector<float> audio = audioFor(codes, StreamingChunkSize::ms160);
    rig.feed({audio.begin(), audio.begin() + 2560});
    rig.recognizer->processBufferedAudio();
    auto& program = std::string(c.model) == "encoder"   ? rig.kit.encoderProgram()
                    : std::string(c.model) == "decoder" ? rig.kit.decoderProgram()
                                                        : rig.kit.jointProgram();
    program.failOnCall(program.callCount() + c.callInChunk);
    rig.feed({audio.begin() + 2560, audio.end()});
    EXPECT_THROW(rig.recognizer->processBufferedAudio(), ml::MLError);
    EXPECT_EQ(rig.recognizer->getPartialTranscript(), "hello");
    rig.recognizer->processBufferedAudio();

    EXPECT_EQ(rig.recognizer->getPartialTranscript(), "hello world hello");
    EXPECT_EQ(rig.recognizer->getTokenTimestampsMs(), (std::vector<std::int64_t>{0, 0, 80, 120, 120}));
    std::vector<double> expected = {0, 1, 1};  // the failed chunk and its retry see the same caches
    for (int i = 2; i < rig.chunks() - 1; ++i) expected.push_back(i);
    EXPECT_EQ(rig.cacheLengthsSeen(), expected);
  }
}

TEST(StreamingEouAsrManager, AnEncoderWithoutItsOutputFails) {
  EouRig rig(StreamingChunkSize::ms160);
  rig.kit.encoderProgram().setRecordCalls(true);
  rig.kit.encoderProgram().omitOutput("encoded_output");
  rig.feed(audioFor({1, 0, 0, 0}, StreamingChunkSize::ms160));
  try {
    rig.recognizer->processBufferedAudio();
    FAIL() << "no error";
  } catch (const ml::MLError& error) {
    EXPECT_EQ(error.code(), ml::MLError::Code::predictionFailed);
    EXPECT_STREQ(error.what(), "Model streaming_encoder.mlmodelc: the prediction did not produce output 'encoded_output'");
  }
  rig.kit.encoderProgram().reset();
  rig.recognizer->processBufferedAudio();
  EXPECT_EQ(rig.recognizer->getPartialTranscript(), "hello");
  // The caches of the failed call were not kept.
  EXPECT_EQ(rig.cacheLengthsSeen().front(), 0);
}

TEST(StreamingEouAsrManager, LoadingAgainKeepsTokensAndRestartsTheStreamingState) {
  EouRig rig(StreamingChunkSize::ms160);
  rig.kit.encoderProgram().setRecordCalls(true);
  const std::vector<float> word = audioFor({1, 0, 0, 0}, StreamingChunkSize::ms160);
  rig.feed(word);
  rig.recognizer->processBufferedAudio();
  rig.feed(std::vector<float>(1000, 0.0f));  // buffered, then dropped by the load
  const int decoderCalls = rig.kit.decoderProgram().callCount();

  rig.recognizer->loadModelsFrom(rig.folder);
  EXPECT_EQ(rig.recognizer->getPartialTranscript(), "hello");
  rig.feed(std::vector<float>(1920, 0.0f));
  rig.recognizer->processBufferedAudio();
  EXPECT_EQ(rig.chunks(), 1);  // 1920 samples alone make no chunk
  rig.feed(word);
  rig.recognizer->processBufferedAudio();
  EXPECT_EQ(rig.recognizer->getPartialTranscript(), "hello hello");
  // Fresh encoder caches and a fresh decoder: zero state, the blank fed first.
  EXPECT_EQ(rig.cacheLengthsSeen().at(1), 0);
  const auto calls = rig.kit.decoderProgram().calls();
  const auto& firstAfter = calls.at(static_cast<std::size_t>(decoderCalls));
  EXPECT_EQ(firstAfter.inputs.multiArray("targets").value(0), kEouBlank);
  EXPECT_EQ(firstAfter.inputs.multiArray("h_in").value(0), 0.0);
}

TEST(StreamingEouAsrManager, CleanupReleasesTheModels) {
  EouRig rig(StreamingChunkSize::ms160);
  int partials = 0;
  rig.recognizer->setPartialCallback([&](const std::string&) { ++partials; });
  rig.recognizer->cleanup();
  rig.feed(audioFor({1, 0, 0, 0}, StreamingChunkSize::ms160));
  try {
    rig.recognizer->processBufferedAudio();
    FAIL() << "no error";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    EXPECT_STREQ(error.what(), "AsrManager not initialized. Call initialize() first.");
  }
  EXPECT_EQ(rig.recognizer->getPartialTranscript(), "");
  // Loaded again, the buffered chunk is decoded and the callback still set.
  rig.recognizer->loadModelsFrom(rig.folder);
  rig.feed(audioFor({1, 0, 0, 0}, StreamingChunkSize::ms160));
  rig.recognizer->processBufferedAudio();
  EXPECT_EQ(rig.recognizer->getPartialTranscript(), "hello");
  EXPECT_EQ(partials, 1);
}

TEST(StreamingEouAsrManager, InjectedSilenceJoinsTheBuffer) {
  struct Case {
    double seconds;
    std::size_t zeros;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {{0.5, 8000}, {0.0, 0}, {-1.0, 0}, {nan, 0}, {inf, 0}, {-inf, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    // Exactly one chunk of 1280 ms forms only when the zeros are exactly as
    // many as expected.
    EouRig rig(StreamingChunkSize::ms1280);
    rig.kit.encoderProgram().setRecordCalls(true);
    const std::vector<float> tail = test_support::audio::noise(20480 - c.zeros, 3, 0.3f);
    rig.recognizer->injectSilence(c.seconds);
    rig.feed(tail);
    rig.recognizer->processBufferedAudio();
    std::vector<float> expected(c.zeros, 0.0f);
    expected.insert(expected.end(), tail.begin(), tail.end());
    const auto calls = rig.kit.encoderProgram().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].inputs.multiArray("audio_signal").toDoubleVector(), melOf(expected, 0, 20480));
  }
  StreamingEouAsrManager recognizer;
  EXPECT_THROW(recognizer.injectSilence(1e300), std::length_error);
}

TEST(StreamingEouAsrManager, DebugDumpHoldsEveryChunksFeatures) {
  // Numbers in the file do not follow the process locale.
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr) break;
  }
  for (const bool debug : {true, false}) {
    SCOPED_TRACE(debug);
    EouRig rig(StreamingChunkSize::ms160, 1280, debug);
    const std::vector<float> audio = test_support::audio::noise(3840, 5, 0.3f);
    rig.feed(audio);
    rig.recognizer->processBufferedAudio();
    const fs::path file = rig.root / "features.json";
    platform::sys::writeFileAtomically(file, "old");
    rig.recognizer->saveDebugFeatures(file);

    const nlohmann::json dump = platform::sys::parseJson(platform::sys::readFile(file));
    std::vector<double> expected;
    if (debug) {
      expected = melOf(audio, 0, 2560);
      const std::vector<double> second = melOf(audio, 1280, 2560);
      expected.insert(expected.end(), second.begin(), second.end());
    }
    std::vector<double> features;
    for (const auto& value : dump.at("mel_features")) features.push_back(static_cast<float>(value.get<double>()));
    EXPECT_EQ(features, expected);
    EXPECT_EQ(dump.at("count").get<std::size_t>(), expected.size());
    // Only reset() empties the collection.
    rig.recognizer->reset();
    rig.recognizer->saveDebugFeatures(file);
    EXPECT_EQ(platform::sys::parseJson(platform::sys::readFile(file)).at("count"), 0);
  }
  std::setlocale(LC_NUMERIC, previous.c_str());
}

TEST(StreamingEouAsrManager, FusedSwitchIsExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    bool fusedFile;
    bool fusedUsed;
    bool warned;
  };
  const Case cases[] = {
      {"1", true, true, false},   {"1", false, false, true},          {"true", true, false, false},
      {"01", true, false, false}, {std::nullopt, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset") + (c.fusedFile ? " with the file" : " without the file"));
    test_support::process::ScopedEnvironmentVariable variable("KESTREL_EOU_FUSED", c.value);
    std::unique_ptr<EouRig> rig;
    const std::string log = test_support::captureStderr(
        [&] { rig = std::make_unique<EouRig>(StreamingChunkSize::ms160, 1280, false, eouManagerWordsScript(), c.fusedFile); });
    EXPECT_EQ(log.find("[WARN] [Kestrelvox.StreamingEOU] KESTREL_EOU_FUSED=1 set but "
                       "decoder_joint_decision_fused.mlmodelc not found in " +
                       rig->folder.string() + "; using reference decoder+joint path") != std::string::npos,
              c.warned)
        << log;
    rig->feed(audioFor({1, 2, 0, 0}, StreamingChunkSize::ms160));
    rig->recognizer->processBufferedAudio();
    EXPECT_EQ(rig->recognizer->getPartialTranscript(), "hello world");
    EXPECT_EQ(rig->kit.fusedProgram().callCount() > 0, c.fusedUsed);
    EXPECT_EQ(rig->kit.jointProgram().callCount() > 0, !c.fusedUsed);
  }
}

TEST(StreamingEouAsrManager, AGivenConfigurationStaysWhenTheLoadFails) {
  test_support::TemporaryDirectory root;
  ModelHub::setOfflineMode(true);
  StreamingEouAsrManager recognizer;
  ml::ModelConfiguration configuration;
  configuration.computeUnits = ml::ComputeUnits::cpuOnly;
  EXPECT_THROW(recognizer.loadModels(root.path(), configuration), DownloadError);
  ModelHub::setOfflineMode(false);
  EXPECT_EQ(recognizer.configuration().computeUnits, ml::ComputeUnits::cpuOnly);
}

// Stored models are found only under the doubled "parakeet-eou-streaming"
// folder of the default base.
TEST(StreamingEouAsrManager, DefaultBaseFolderRepeatsTheFamilyFolder) {
  test_support::TemporaryDirectory data;
  test_support::process::ScopedEnvironmentVariable home("XDG_DATA_HOME", data.path().string());
  const fs::path base = data / "Kestrelvox" / "Models" / "parakeet-eou-streaming";
  EXPECT_EQ(StreamingEouAsrManager::defaultBaseFolder(), base);
  const SyntheticEouModels kit(eouManagerWordsScript(), eouVocabulary(), EouLayout::ms160());
  ModelHub::setOfflineMode(true);

  kit.installUnder(base.parent_path(), "160ms");  // .../Models/parakeet-eou-streaming/160ms
  StreamingEouAsrManager recognizer;
  EXPECT_THROW(recognizer.loadModels(), DownloadError);

  kit.installUnder(base, "160ms");  // .../parakeet-eou-streaming/parakeet-eou-streaming/160ms
  recognizer.loadModels();
  ModelHub::setOfflineMode(false);
  recognizer.appendAudio(eouBufferOf(audioFor({1, 0, 0, 0}, StreamingChunkSize::ms160)));
  EXPECT_EQ(recognizer.finish(), "hello");
}

class StreamingEouHubTest : public HubTest {};

TEST_F(StreamingEouHubTest, LoadsThroughTheModelHub) {
  const SyntheticEouModels kit(eouManagerWordsScript(), eouVocabulary(), EouLayout::ms320());
  kit.serve(*hub, "320ms", true);
  test_support::TemporaryDirectory root;
  StreamingEouAsrManager recognizer(ml::ModelConfiguration{}, StreamingChunkSize::ms320);
  ProgressReports progress;
  recognizer.loadModels(root / "models", std::nullopt, progress.handler());

  const fs::path folder = root / "models" / "parakeet-eou-streaming" / "320ms";
  for (const char* name : {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}) {
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  }
  EXPECT_FALSE(progress.list.empty());
  recognizer.appendAudio(eouBufferOf(audioFor({1, 0, 0, 0, 2}, StreamingChunkSize::ms320)));
  EXPECT_EQ(recognizer.finish(), "hello world");
  // The encoder took the 320 ms pre-cache of 9 frames.
  EXPECT_EQ(kit.encoderProgram().calls().front().inputs.multiArray("pre_cache").shape(), (ml::Shape{1, 128, 9}));
}

}  // namespace
}  // namespace kestrelvox

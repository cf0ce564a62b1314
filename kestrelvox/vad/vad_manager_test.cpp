#include "kestrelvox/vad/vad_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "kestrelvox/download/download_error.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/repo.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/download/hub_test.h"
#include "test_support/vad/synthetic_silero_vad.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using test_support::vad::constantChunks;
using test_support::vad::SyntheticSileroVad;

std::vector<float> probabilities(const std::vector<VadResult>& results) {
  std::vector<float> list;
  for (const VadResult& r : results) list.push_back(r.probability);
  return list;
}

std::vector<double> slice(const std::vector<double>& values, std::size_t from, std::size_t count) {
  return {values.begin() + static_cast<std::ptrdiff_t>(from),
          values.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

std::vector<double> widened(const std::vector<float>& values, std::size_t from, std::size_t count) {
  return {values.begin() + static_cast<std::ptrdiff_t>(from),
          values.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

// What the model saw in its n-th call (0-based).
struct Seen {
  std::vector<double> context;  // the first 64 values of "audio_input"
  std::vector<double> chunk;    // the 4096 after them
  std::vector<double> hidden;
  std::vector<double> cell;
};

Seen seen(const SyntheticSileroVad& vad, std::size_t call) {
  const auto calls = vad.program().calls();
  EXPECT_LT(call, calls.size());
  if (call >= calls.size()) return {};
  auto values = calls[call].values;
  return {slice(values["audio_input"], 0, 64), slice(values["audio_input"], 64, 4096), values["hidden_state"],
          values["cell_state"]};
}

TEST(VadManager, NoSamplesGiveNoResultsAndAnySampleNeedsAModel) {
  VadManager bare(VadManager::skipModelLoading);
  EXPECT_FALSE(bare.isAvailable());
  EXPECT_TRUE(bare.process(std::span<const float>()).empty());
  const std::vector<float> one{0.5f};
  try {
    bare.process(one);
    ADD_FAILURE() << "processed without a model";
  } catch (const VadError& error) {
    EXPECT_EQ(error.kind(), VadError::Kind::notInitialized);
    EXPECT_STREQ(error.what(), "VAD system not initialized");
  }
  EXPECT_THROW(bare.processChunk(one), VadError);

  SyntheticSileroVad vad;
  VadManager manager(VadConfig::defaultConfig(), vad.model());
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_TRUE(manager.process(std::vector<float>()).empty());
  EXPECT_EQ(vad.program().callCount(), 0);
}

TEST(VadManager, ChunksCarryContextAndStateAndTheLastChunkRepeatsItsFinalSample) {
  SyntheticSileroVad vad;
  VadManager manager(VadConfig::defaultConfig(), vad.model());
  std::vector<float> samples(10000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 16384.0f;

  const std::vector<VadResult> results = manager.process(samples);
  ASSERT_EQ(results.size(), 3u);
  ASSERT_EQ(vad.program().callCount(), 3);

  const Seen first = seen(vad, 0);
  EXPECT_EQ(first.context, std::vector<double>(64, 0.0));
  EXPECT_EQ(first.chunk, widened(samples, 0, 4096));
  EXPECT_EQ(first.hidden, std::vector<double>(128, 0.0));
  EXPECT_EQ(first.cell, std::vector<double>(128, 0.0));

  const Seen second = seen(vad, 1);
  EXPECT_EQ(second.context, widened(samples, 4096 - 64, 64));
  EXPECT_EQ(second.chunk, widened(samples, 4096, 4096));
  EXPECT_EQ(second.hidden, std::vector<double>(128, 1.0));

  // 1808 samples, then 2288 copies of the last one.
  const Seen third = seen(vad, 2);
  EXPECT_EQ(third.context, widened(samples, 8192 - 64, 64));
  EXPECT_EQ(slice(third.chunk, 0, 1808), widened(samples, 8192, 1808));
  EXPECT_EQ(slice(third.chunk, 1808, 2288), std::vector<double>(2288, samples.back()));
  EXPECT_EQ(third.hidden, std::vector<double>(128, 2.0));

  // The state handed on: the model's outputs and the padded chunk's tail.
  const VadState& last = results.back().outputState;
  EXPECT_EQ(last.hiddenState, std::vector<float>(128, 3.0f));
  EXPECT_EQ(last.cellState, std::vector<float>(128, 0.0f));
  EXPECT_EQ(last.context, std::vector<float>(64, samples.back()));

  // A second call starts again from the initial state.
  manager.process(samples);
  EXPECT_EQ(seen(vad, 3).context, std::vector<double>(64, 0.0));
  EXPECT_EQ(seen(vad, 3).hidden, std::vector<double>(128, 0.0));
}

TEST(VadManager, ProcessChunkBringsAnyChunkToFullLengthAndContinuesTheGivenState) {
  SyntheticSileroVad vad;
  VadManager manager(VadConfig::defaultConfig(), vad.model());
  std::vector<float> longChunk(5000);
  for (std::size_t i = 0; i < longChunk.size(); ++i) longChunk[i] = static_cast<float>(i % 7) / 8.0f;

  struct Case {
    std::vector<float> chunk;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {{}, std::vector<double>(4096, 0.0)},
      {{0.25f}, std::vector<double>(4096, 0.25)},
      {longChunk, widened(longChunk, 0, 4096)},
  };
  VadState state = VadState::initial();
  std::size_t call = 0;
  for (const Case& c : cases) {
    const VadResult result = manager.processChunk(c.chunk, state);
    const Seen s = seen(vad, call++);
    EXPECT_EQ(s.chunk, c.expected) << "chunk of " << c.chunk.size();
    EXPECT_EQ(s.hidden, std::vector<double>(128, static_cast<double>(call - 1)));
    EXPECT_EQ(result.outputState.context, std::vector<float>(c.expected.end() - 64, c.expected.end()));
    state = result.outputState;
  }
  // No state means the initial one.
  manager.processChunk(longChunk);
  EXPECT_EQ(seen(vad, call).hidden, std::vector<double>(128, 0.0));
}

TEST(VadManager, VoiceActiveAtOrAboveTheThreshold) {
  SyntheticSileroVad vad;
  VadManager manager(VadConfig::defaultConfig(), vad.model());
  const std::vector<float> scripted{0.85f, std::nextafter(0.85f, 0.0f), 1.0f, 0.0f};
  const std::vector<VadResult> results = manager.process(constantChunks(scripted));
  EXPECT_EQ(probabilities(results), scripted);
  std::vector<bool> active;
  for (const VadResult& r : results) active.push_back(r.isVoiceActive);
  EXPECT_EQ(active, (std::vector<bool>{true, false, true, false}));

  VadManager lenient(VadConfig{0.5f, false, ml::ComputeUnits::cpuOnly}, vad.model());
  EXPECT_EQ(lenient.currentConfig().defaultThreshold, 0.5f);
  EXPECT_TRUE(lenient.process(constantChunks({0.5f})).front().isVoiceActive);
}

TEST(VadManager, ProcessingTimeCoversTheModelCall) {
  SyntheticSileroVad vad;
  vad.setCost(std::chrono::milliseconds(3));
  VadManager manager(VadConfig::defaultConfig(), vad.model());
  for (const VadResult& result : manager.process(constantChunks({0.1f, 0.2f}))) {
    EXPECT_GE(result.processingTime, 0.003);
    EXPECT_LT(result.processingTime, 5.0);
  }
}

TEST(VadManager, OneCallAtATime) {
  SyntheticSileroVad vad;
  vad.setCost(std::chrono::microseconds(500));
  VadManager manager(VadConfig::defaultConfig(), vad.model());
  const std::vector<float> scripted{0.1f, 0.9f, 0.3f, 0.7f, 0.5f, 0.2f};
  const std::vector<float> samples = constantChunks(scripted);
  std::vector<float> a;
  std::vector<float> b;
  {
    std::jthread first([&] { a = probabilities(manager.process(samples)); });
    std::jthread second([&] { b = probabilities(manager.process(samples)); });
  }
  EXPECT_EQ(a, scripted);
  EXPECT_EQ(b, scripted);
  EXPECT_EQ(vad.program().maxConcurrentCalls(), 1);
}

TEST(VadManager, FindsARenamedProbabilityOutput) {
  for (const std::string name : {"Silero_VAD_OUTPUT_0", "VAD_Output", "x_vad_output"}) {
    SyntheticSileroVad vad(name);
    VadManager manager(VadConfig::defaultConfig(), vad.model());
    EXPECT_EQ(probabilities(manager.process(constantChunks({0.3f, 0.6f}))), (std::vector<float>{0.3f, 0.6f})) << name;
  }
}

TEST(VadManager, OutputLookupTriesExactNamesThenTheFirstContainingName) {
  const ml::MultiArray a = test_support::ml::makeFloatArray({1}, {1.0f});
  const ml::MultiArray b = test_support::ml::makeFloatArray({1}, {2.0f});
  struct Case {
    const char* what;
    ml::DictionaryFeatureProvider outputs;
    std::vector<std::string> names;
    ml::MultiArray expected;
  };
  const Case cases[] = {
      {"exact before substring", {{"a_vad_output", b}, {"vad_output", a}}, {"vad_output"}, a},
      {"exact across names first", {{"a_vad_output", b}, {"state", a}}, {"vad_output", "state"}, a},
      {"case-insensitive substring", {{"X_VAD_OUTPUT_0", a}}, {"vad_output"}, a},
      {"first containing name in order", {{"b_vad_output", b}, {"a_vad_output", a}}, {"vad_output"}, a},
      {"a non-array match ends that name",
       {{"a_vad_output", ml::FeatureValue::double_(1)}, {"b_vad_output", b}},
       {"vad_output"},
       {}},
      {"then the next name",
       {{"a_vad_output", ml::FeatureValue::double_(1)}, {"b_vad_output", b}},
       {"vad_output", "b_"},
       b},
      {"no names", {{"vad_output", a}}, {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(VadManager::featureValue(c.outputs, c.names), c.expected) << c.what;
}

TEST(VadManager, MissingOrShortOutputsFailTheCall) {
  struct Case {
    const char* output;
    std::optional<std::int64_t> shortenedTo;  // omitted when absent
    std::string description;
  };
  // An output left out fails in the runtime, which names it.
  const auto omitted = [](const std::string& output) {
    return "Model silero-vad-unified-256ms-v6.2.1.mlmodelc: the prediction did not produce output '" + output + "'";
  };
  const Case cases[] = {
      {"vad_output", std::nullopt, omitted("vad_output")},
      {"vad_output", 0, "No VAD output"},
      {"new_hidden_state", std::nullopt, omitted("new_hidden_state")},
      {"new_hidden_state", 127, "No new hidden state output"},
      {"new_cell_state", std::nullopt, omitted("new_cell_state")},
      {"new_cell_state", 1, "No new cell state output"},
  };
  for (const Case& c : cases) {
    SyntheticSileroVad vad;
    if (c.shortenedTo) {
      vad.shortenOutput(c.output, *c.shortenedTo);
    } else {
      vad.omitOutput(c.output);
    }
    VadManager manager(VadConfig::defaultConfig(), vad.model());
    try {
      manager.process(constantChunks({0.5f}));
      ADD_FAILURE() << c.output << " accepted";
    } catch (const VadError& error) {
      EXPECT_EQ(error.kind(), VadError::Kind::modelProcessingFailed);
      EXPECT_EQ(error.message(), c.description);
      EXPECT_EQ(std::string(error.what()), "Model processing failed: " + c.description);
    }
  }
}

// A NaN probability is never at or above the threshold and a NaN state
// silences every later chunk, so a model answering NaN found no speech and
// said nothing: each output is refused by name.
TEST(VadManager, NonFiniteOutputsFailTheCallNamingThem) {
  const struct {
    const char* output;
    std::int64_t index;
  } cases[] = {{"vad_output", 0}, {"new_hidden_state", 5}, {"new_cell_state", 127}};
  for (const auto& c : cases) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
      SyntheticSileroVad vad;
      vad.program().overwriteOutputElement(c.output, c.index, bad);
      VadManager manager(VadConfig::defaultConfig(), vad.model());
      try {
        manager.process(constantChunks({0.5f}));
        ADD_FAILURE() << c.output << " " << bad << " accepted";
      } catch (const VadError& error) {
        EXPECT_EQ(error.kind(), VadError::Kind::modelProcessingFailed);
        EXPECT_EQ(std::string(error.what()), "Model processing failed: Silero VAD model output " +
                                                 std::string(c.output) + " holds a value that is not finite at index " +
                                                 std::to_string(c.index));
      }
    }
  }
}

// A NaN at sample 12345 used to change the third chunk's probability and
// the call succeeded: every entry point refuses such audio before the model
// runs, naming the sample by its place in the audio given (a file's or
// buffer's frame, whatever its rate and channels; a chunk's own index).
TEST(VadManager, NonFiniteAudioIsRefusedAtEveryEntryPointNamingTheSample) {
  test_support::TemporaryDirectory folder;
  const fs::path wav = folder / "stereo.wav";
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()}) {
    const auto named = [&](int sample) {
      return "Audio sample " + std::to_string(sample) + " is not finite (" + (bad != bad ? "nan" : "-inf") + ")";
    };
    std::vector<float> samples = constantChunks({0.2f, 0.4f, 0.6f, 0.8f});
    samples[12345] = bad;
    // 44.1 kHz stereo: the bad value in the right channel only.
    std::vector<float> left(30000, 0.25f), right(30000, 0.25f);
    right[12345] = bad;
    test_support::audio::writeAudioFile(wav, {left, right}, 44100, test_support::audio::FileKind::wavFloat);
    std::vector<float> chunk(4096, 0.5f);
    chunk[12] = bad;

    SyntheticSileroVad vad;
    VadManager manager(VadConfig::defaultConfig(), vad.model());
    const VadSegmentationConfig config;
    const VadStreamState state = manager.makeStreamState();
    const struct {
      const char* entry;
      std::function<void()> call;
      std::string problem;
    } cases[] = {
        {"samples", [&] { manager.process(samples); }, named(12345)},
        {"file", [&] { manager.process(wav); }, named(12345)},
        {"buffer", [&] { manager.process(test_support::audio::makeFloatBuffer({left, right}, 44100)); }, named(12345)},
        {"interleaved buffer",
         [&] { manager.process(test_support::audio::makeFloatBuffer({left, right}, 44100, true)); }, named(12345)},
        {"segments", [&] { manager.segmentSpeech(samples, config); }, named(12345)},
        {"segment audio", [&] { manager.segmentSpeechAudio(samples, config); }, named(12345)},
        {"chunk", [&] { manager.processChunk(chunk); }, named(12)},
        {"stream", [&] { manager.processStreamingChunk(chunk, state); }, named(12)},
    };
    for (const auto& c : cases) {
      try {
        c.call();
        ADD_FAILURE() << c.entry << " " << bad << " accepted";
      } catch (const VadError& error) {
        EXPECT_EQ(error.kind(), VadError::Kind::invalidAudioData) << c.entry;
        EXPECT_EQ(error.message(), c.problem) << c.entry;
        EXPECT_EQ(std::string(error.what()), "Invalid audio data provided: " + c.problem) << c.entry;
      }
    }
    EXPECT_EQ(vad.program().callCount(), 0);
  }
}

TEST(VadManager, AFailingChunkFailsTheWholeCall) {
  SyntheticSileroVad vad;
  vad.program().failOnCall(2, "engine stalled");
  VadManager manager(VadConfig::defaultConfig(), vad.model());
  try {
    manager.process(constantChunks({0.1f, 0.2f, 0.3f}));
    ADD_FAILURE() << "no failure";
  } catch (const VadError& error) {
    EXPECT_EQ(error.kind(), VadError::Kind::modelProcessingFailed);
    EXPECT_NE(error.message().find("engine stalled"), std::string::npos) << error.message();
  }
  EXPECT_EQ(vad.program().callCount(), 2);
  // The manager stays usable.
  EXPECT_EQ(probabilities(manager.process(constantChunks({0.4f}))), std::vector<float>{0.4f});
}

TEST(VadManager, FilesAndBuffersInAnyFormatReadLikeTheSameSignalAt16kHz) {
  // A tone whose loudness rises over two seconds.
  auto signal = [](double rate) {
    const auto n = static_cast<std::size_t>(2.0 * rate);
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / rate;
      s[i] = static_cast<float>((0.1 + 0.2 * t) * std::sin(2 * M_PI * 440.0 * t));
    }
    return s;
  };
  const std::vector<float> at16k = signal(16000);
  const std::vector<float> at44k = signal(44100);
  std::vector<float> left(at44k.size());
  std::vector<float> right(at44k.size());
  for (std::size_t i = 0; i < at44k.size(); ++i) {
    left[i] = 1.5f * at44k[i];
    right[i] = 0.5f * at44k[i];
  }
  test_support::TemporaryDirectory folder;
  const fs::path wav = folder / "stereo.wav";
  test_support::audio::writeAudioFile(wav, {left, right}, 44100, test_support::audio::FileKind::wav16);

  SyntheticSileroVad vad;
  VadManager manager(VadConfig::defaultConfig(), vad.model());
  const std::vector<float> expected = probabilities(manager.process(at16k));
  ASSERT_EQ(expected.size(), 8u);

  const std::vector<float> fromFile = probabilities(manager.process(wav));
  const std::vector<float> fromBuffer =
      probabilities(manager.process(test_support::audio::makeFloatBuffer({left, right}, 44100)));
  for (const auto* list : {&fromFile, &fromBuffer}) {
    ASSERT_EQ(list->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR((*list)[i], expected[i], 1e-2) << i;
  }
  // A buffer already in the detector's format is taken as it is.
  EXPECT_EQ(probabilities(manager.process(test_support::audio::makeFloatBuffer({at16k}, 16000))), expected);
}

// A fixture hub serving the synthetic bundle, and a private data home.
class VadManagerLoading : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    ::setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    HubTest::TearDown();
  }
  void serve(const SyntheticSileroVad& vad) {
    hub->addFolder(Repo::vad.remotePath(), vad.install(home_.path() / "served"));
  }

  test_support::TemporaryDirectory home_;
};

TEST_F(VadManagerLoading, DownloadsOnceThenLoadsFromTheCache) {
  SyntheticSileroVad vad;
  serve(vad);
  ProgressReports reports;
  VadManager manager(VadConfig{0.85f, false, ml::ComputeUnits::cpuAndGPU}, reports.handler());
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_TRUE(fs::exists(home_.path() / "Kestrelvox" / "Models" / "silero-vad" / ModelNames::VAD::sileroVadFile));
  EXPECT_FALSE(hub->requests().empty());
  EXPECT_FALSE(reports.list.empty());
  EXPECT_EQ(probabilities(manager.process(constantChunks({0.6f}))), std::vector<float>{0.6f});
  EXPECT_EQ(vad.program().calls().back().computeUnits, ml::ComputeUnits::cpuAndGPU);

  hub->clearRequests();
  VadManager again;
  EXPECT_TRUE(again.isAvailable());
  EXPECT_TRUE(hub->requests().empty());
}

TEST_F(VadManagerLoading, TakesTheCallersBaseFolder) {
  SyntheticSileroVad vad;
  const fs::path base = home_.path() / "elsewhere";
  vad.install(base / "Models");
  VadManager manager(VadConfig::defaultConfig(), base);
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_TRUE(hub->requests().empty());
  EXPECT_FALSE(fs::exists(home_.path() / "Kestrelvox"));
}

TEST_F(VadManagerLoading, HubFailuresPassThroughUnchanged) {
  // Nothing served: the repository is unknown to the hub.
  EXPECT_THROW(VadManager{}, DownloadError);
  ModelHub::setOfflineMode(true);
  EXPECT_THROW(VadManager{}, DownloadError);
}

}  // namespace
}  // namespace kestrelvox

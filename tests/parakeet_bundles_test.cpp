#include "test_support/parakeet/parakeet_bundles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "kestrelvox/asr/parakeet/asr_manager.h"
#include "kestrelvox/asr/parakeet/asr_models.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"
#include "platform/ml/ml_error.h"
#include "platform/ml/model.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/audio/tone_codes.h"
#include "test_support/base/capture_stderr.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/download/hub_test.h"
#include "test_support/ml/bundle_writer.h"

namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using kestrelvox::AsrManager;
using kestrelvox::AsrModels;
using kestrelvox::AsrModelVersion;
using test_support::TemporaryDirectory;
using test_support::parakeet::kMark;
using test_support::parakeet::ParakeetBundleSet;
using test_support::parakeet::ParakeetScript;
using test_support::parakeet::SyntheticParakeetModels;

std::vector<float> chirp(std::size_t count) {
  std::vector<float> samples(count);
  // 100 Hz rising to 7000 Hz.
  const double seconds = static_cast<double>(count) / 16000;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 16000;
    samples[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * (100 * t + (6900 / seconds) * t * t / 2)));
  }
  return samples;
}

struct Features {
  std::vector<float> mel;  // band-major [128][frames]
  std::int64_t frames = 0;
  std::int64_t length = 0;
};

Features runPreprocessor(const ml::Model& model, const std::vector<float>& samples, std::int32_t length) {
  ml::MultiArray audio = ml::MultiArray::make({1, static_cast<std::int64_t>(samples.size())}, ml::DataType::float32);
  std::copy(samples.begin(), samples.end(), audio.dataAs<float>());
  ml::MultiArray audioLength = ml::MultiArray::make({1}, ml::DataType::int32);
  *audioLength.dataAs<std::int32_t>() = length;
  const auto out =
      model.prediction(ml::DictionaryFeatureProvider{{"audio_signal", audio}, {"audio_length", audioLength}});
  const ml::MultiArray mel = out.multiArray("mel");
  if (!mel || mel.shape().size() != 3 || mel.shape()[1] != 128) {
    ADD_FAILURE() << "no mel of 128 bands";
    return {};
  }
  return {mel.toFloatVector(), mel.shape()[2], static_cast<std::int64_t>(out.multiArray("mel_length").value(0))};
}

// Each band normalised over the first `valid` frames of a band-major block.
std::vector<float> normalizedPerBand(std::vector<float> values, std::int64_t frames, std::int64_t valid) {
  for (std::int64_t m = 0; m < 128; ++m) {
    float* band = values.data() + m * frames;
    double sum = 0, squares = 0;
    for (std::int64_t t = 0; t < valid; ++t) sum += band[t];
    const double mean = sum / static_cast<double>(valid);
    for (std::int64_t t = 0; t < valid; ++t) squares += (band[t] - mean) * (band[t] - mean);
    const double deviation = std::sqrt(squares / static_cast<double>(std::max<std::int64_t>(valid - 1, 1))) + 1e-5;
    for (std::int64_t t = 0; t < frames; ++t)
      band[t] = t < valid ? static_cast<float>((band[t] - mean) / deviation) : 0;
  }
  return values;
}

// The largest difference between `got` and `want` (band-major, `frames`
// frames) over the bands within `decibels` of their frame's strongest band
// in `want`.
double worstWithin(const std::vector<float>& got, const std::vector<float>& want, std::int64_t frames,
                   double decibels) {
  double worst = 0;
  for (std::int64_t t = 0; t < frames; ++t) {
    float top = -std::numeric_limits<float>::infinity();
    for (std::int64_t m = 0; m < 128; ++m) top = std::max(top, want[static_cast<std::size_t>(m * frames + t)]);
    for (std::int64_t m = 0; m < 128; ++m) {
      const auto i = static_cast<std::size_t>(m * frames + t);
      if (want[i] >= top - decibels / 10 * std::log(10.0)) worst = std::max(worst, double(std::abs(got[i] - want[i])));
    }
  }
  return worst;
}

TEST(ParakeetBundles, ProgramMelMatchesTheFrontEnd) {
  TemporaryDirectory dir;
  const ml::Model raw = ml::Model::load(ParakeetBundleSet::writePreprocessor(dir.path(), "Raw.mlmodelc", false));
  const ml::Model normalized =
      ml::Model::load(ParakeetBundleSet::writePreprocessor(dir.path(), "Preprocessor.mlmodelc"));
  const std::size_t count = 16000;
  const struct {
    const char* name;
    std::vector<float> samples;
  } signals[] = {{"chirp", chirp(count)},
                 {"tone", test_support::audio::sine(1000, 16000, count, 0.5)},
                 {"noise", test_support::audio::noise(count, 7, 0.3f)}};
  for (const auto& signal : signals) {
    kestrelvox::AudioMelSpectrogram reference;
    const auto expected = reference.computeFlat(signal.samples, 0.0f);
    const Features got = runPreprocessor(raw, signal.samples, static_cast<std::int32_t>(count));
    ASSERT_EQ(got.frames, expected.melLength) << signal.name;
    EXPECT_EQ(got.length, expected.melLength) << signal.name;
    // Single-precision spectra, however computed, agree to within 1e-4 down
    // to about 50-60 dB below a frame's peak; further down, the front end
    // itself is up to 6e-4 from the exact values. Those bands are held to
    // a coarse bound that still catches a wrong floor or scale.
    EXPECT_LE(worstWithin(got.mel, expected.mel, got.frames, 50), 1e-4) << signal.name;
    EXPECT_LE(worstWithin(got.mel, expected.mel, got.frames, 1000), 2e-3) << signal.name;

    // Normalised over the frames of the first half second only; the frames
    // after them hold 0.
    const std::int32_t heard = 8000;
    const Features norm = runPreprocessor(normalized, signal.samples, heard);
    EXPECT_EQ(norm.length, heard / 160 + 1) << signal.name;
    const std::vector<float> want = normalizedPerBand(got.mel, got.frames, norm.length);
    double worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, double(std::abs(norm.mel[i] - want[i])));
    EXPECT_LE(worst, 1e-4) << signal.name;
  }
}

// Tone code 1 says "hello", 2 "world", 3 "again" with a two-frame duration,
// except right after "hello", where it says "there".
ParakeetScript greetingScript() {
  ParakeetScript script(kestrelvox::blankId(AsrModelVersion::v2));
  script.on(1, {10, 0.9f, 1}).on(2, {11, 0.7f, 1}).on(3, {12, 0.8f, 2}).on(3, 10, {13, 0.95f, 1});
  return script;
}

kestrelvox::TokenVocabulary greetingVocabulary() {
  return {{10, kMark + "hello"}, {11, kMark + "world"}, {12, kMark + "again"}, {13, kMark + "there"}};
}

const std::vector<int> kGreetingCodes = {0, 1, 0, 0, 2, 0, 3, 0, 0, 0, 1, 0, 3, 0, 0, 2, 0, 0};

// A fixture hub serving the bundle set as the v2 repository, and a models
// root under a private data home.
class ParakeetBundleHub : public kestrelvox::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    ::setenv("XDG_DATA_HOME", base.path().c_str(), 1);
    root = base.path() / "Kestrelvox" / "Models";
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    HubTest::TearDown();
  }

  fs::path serve(const fs::path& folder) {
    hub->addFolder(kestrelvox::repository(AsrModelVersion::v2).remotePath(), folder);
    return folder;
  }
  fs::path folder() const { return root / kestrelvox::repository(AsrModelVersion::v2).folderName(); }
  // Transfers of one repository file.
  std::size_t fetches(const std::string& file) const {
    std::string path = "/";
    path.append(kestrelvox::repository(AsrModelVersion::v2).remotePath()).append("/resolve/main/").append(file);
    return hub->requestsTo(path).size();
  }
  fs::path writeWav(const std::vector<float>& samples) {
    const fs::path path = base.path() / "speech.wav";
    test_support::audio::writeAudioFile(path, {samples}, 16000, test_support::audio::FileKind::wav16);
    return path;
  }

  TemporaryDirectory base;
  fs::path root;
  ParakeetBundleSet bundles{greetingScript(), greetingVocabulary()};
};

TEST_F(ParakeetBundleHub, TranscribesAWavFileThroughDownloadedBundlesAsTheProgrammaticKitDoes) {
  serve(bundles.install(base.path() / "served"));
  const AsrModels models = AsrModels::load(folder(), std::nullopt, AsrModelVersion::v2);
  EXPECT_EQ(fetches("Decoder.mlmodelc/weights/weight.bin"), 1u);
  EXPECT_EQ(models.vocabulary, greetingVocabulary());

  const std::size_t samples = kGreetingCodes.size() * 1280;
  AsrManager manager(kestrelvox::ASRConfig::defaultConfig(), models);
  kestrelvox::TdtDecoderState state = kestrelvox::TdtDecoderState::make(2);
  const kestrelvox::ASRResult result =
      manager.transcribe(writeWav(test_support::audio::audioForToneCodes(kGreetingCodes, 1280, samples)), state);
  EXPECT_EQ(result.text, "hello world again hello there world");

  SyntheticParakeetModels kit(AsrModelVersion::v2, greetingScript(), greetingVocabulary());
  AsrManager kitManager(kestrelvox::ASRConfig::defaultConfig(), kit.asrModels());
  kestrelvox::TdtDecoderState kitState = kestrelvox::TdtDecoderState::make(2);
  const kestrelvox::ASRResult expected =
      kitManager.transcribe(writeWav(test_support::audio::audioForFrameCodes(kGreetingCodes, samples)), kitState);
  EXPECT_EQ(result.text, expected.text);
  ASSERT_TRUE(result.tokenTimings && expected.tokenTimings);
  ASSERT_EQ(result.tokenTimings->size(), expected.tokenTimings->size());
  for (std::size_t i = 0; i < expected.tokenTimings->size(); ++i) {
    const auto& got = (*result.tokenTimings)[i];
    const auto& want = (*expected.tokenTimings)[i];
    EXPECT_EQ(got.token, want.token) << i;
    EXPECT_EQ(got.tokenId, want.tokenId) << i;
    EXPECT_DOUBLE_EQ(got.startTime, want.startTime) << i;
    EXPECT_DOUBLE_EQ(got.endTime, want.endTime) << i;
    EXPECT_NEAR(got.confidence, want.confidence, 1e-5) << i;
  }
  EXPECT_NEAR(result.confidence, expected.confidence, 1e-5);
}

TEST_F(ParakeetBundleHub, ATruncatedWeightFileIsDownloadedAgainOnce) {
  serve(bundles.install(base.path() / "served"));
  bundles.install(root);
  const fs::path weights = folder() / "Decoder.mlmodelc" / "weights" / "weight.bin";
  fs::resize_file(weights, fs::file_size(weights) / 2);
  fs::create_directories(folder() / "stale");

  const std::string log = test_support::captureStderr([&] {
    const AsrModels models = AsrModels::load(folder(), std::nullopt, AsrModelVersion::v2);
    AsrManager manager(kestrelvox::ASRConfig::defaultConfig(), models);
    kestrelvox::TdtDecoderState state = kestrelvox::TdtDecoderState::make(2);
    EXPECT_EQ(manager.transcribe(test_support::audio::audioForToneCodes({0, 1, 0, 0, 2, 0}, 1280, 12800), state).text,
              "hello world");
  });
  EXPECT_NE(log.find("First load failed"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(folder() / "stale")) << "the repair fetches the damaged file, not the folder";
  EXPECT_EQ(fetches("Decoder.mlmodelc/weights/weight.bin"), 1u);
  std::size_t transfers = 0;
  for (const auto& request : hub->requests()) transfers += request.path.find("/resolve/main/") != std::string::npos;
  EXPECT_EQ(transfers, 1u) << "the other files are kept";
  EXPECT_EQ(fs::file_size(weights),
            fs::file_size(base.path() / "served" / kestrelvox::repository(AsrModelVersion::v2).folderName() /
                          "Decoder.mlmodelc" / "weights" / "weight.bin"));
}

TEST_F(ParakeetBundleHub, ABundleUsingAnOperationNotRunHereIsUnsupportedAndKeptAsItIs) {
  // The served joint calls an operation of a later format that the runtime
  // does not know.
  const fs::path served = bundles.install(base.path() / "served");
  fs::remove_all(served / "JointDecision.mlmodelc");
  test_support::ml::BundleWriter writer;
  const test_support::ml::TensorSpec step{test_support::ml::ElementType::fp32, {1, 1024, 1}};
  writer.function("main")
      .input("encoder_step", step)
      .input("decoder_step", {test_support::ml::ElementType::fp32, {1, 640, 1}})
      .operation("joint_decision_fused", {{"x", test_support::ml::Arg::value("encoder_step")}},
                 {{"token_id", {test_support::ml::ElementType::int32, {1, 1, 1}}}})
      .output("token_id");
  writer.write(served, "JointDecision.mlmodelc");
  serve(served);

  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string log = test_support::captureStderr([&] {
      try {
        AsrModels::load(folder(), std::nullopt, AsrModelVersion::v2);
        ADD_FAILURE() << "loaded";
      } catch (const ml::ModelLoadError& error) {
        EXPECT_EQ(error.kind(), ml::ModelLoadError::Kind::unsupported);
        EXPECT_NE(std::string(error.what()).find("operation 'joint_decision_fused'"), std::string::npos)
            << error.what();
      }
    });
    EXPECT_EQ(log.find("First load failed"), std::string::npos) << log;
    // Downloaded once, by the first load; never purged or fetched again.
    EXPECT_EQ(fetches("JointDecision.mlmodelc/model.mil"), 1u) << attempt;
    EXPECT_EQ(fetches("Decoder.mlmodelc/weights/weight.bin"), 1u) << attempt;
    EXPECT_TRUE(fs::exists(folder() / "JointDecision.mlmodelc" / "model.mil")) << attempt;
  }
}

}  // namespace

#include "kestrelvox/tts/kokoro_ane/pipeline/kokoro_ane_synthesizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"
#include "kestrelvox/tts/kokoro_ane/pipeline/kokoro_ane_model_store.h"
#include "test_support/kokoro/kokoro_hub_test.h"
#include "test_support/kokoro/synthetic_kokoro.h"

namespace kestrelvox {
namespace {

namespace kit = test_support::kokoro;
using Ids = std::vector<std::int32_t>;

class KokoroAneSynthesizerTest : public kit::KokoroHubTest {
 protected:
  void SetUp() override {
    KokoroHubTest::SetUp();
    store.loadIfNeeded();
    const auto vocab = store.vocabulary();
    ids = vocab->encode("həloʊ, wɜːld!");
    styles = store.voicePack("af_heart")->slice(13);
  }

  KokoroAneSynthesisResult run(const Ids& inputIds, float speed = 1.0f, std::stop_token stop = {}) {
    return KokoroAneSynthesizer::synthesize(inputIds, styles.styleS, styles.styleTimbre, speed, store, stop);
  }
  std::string failure(const Ids& inputIds) {
    try {
      run(inputIds);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no error";
  }
  int calls(KokoroAneStage stage) const { return stages.program(stage).callCount(); }

  kit::SyntheticKokoro stages;
  KokoroAneModelStore store{std::nullopt, {}, KokoroAneVariant::english};
  Ids ids;
  KokoroAneVoicePack::Styles styles;
};

// The samples of each frame, as the script of its id says.
void expectFramesFollowTheScript(const KokoroAneSynthesisResult& result, const kit::SyntheticKokoro& stages) {
  ASSERT_EQ(result.samples.size(), 600u * static_cast<std::size_t>(result.acousticFrames));
  std::size_t frame = 0;
  for (std::size_t i = 0; i < result.inputIds.size(); ++i) {
    const bool pause = stages.token(result.inputIds[i]).amplitude == 0.0f;
    for (std::int32_t f = 0; f < result.predictedDurations[i]; ++f, ++frame) {
      float peak = 0;
      for (std::size_t k = frame * 600; k < (frame + 1) * 600; ++k) {
        ASSERT_TRUE(std::isfinite(result.samples[k]));
        peak = std::max(peak, std::abs(result.samples[k]));
      }
      if (pause) {
        EXPECT_EQ(peak, 0.0f) << "frame " << frame;
      } else {
        EXPECT_GT(peak, 0.1f) << "frame " << frame;
      }
    }
  }
}

TEST_F(KokoroAneSynthesizerTest, SpeechFollowsTheScript) {
  const KokoroAneSynthesisResult result = run(ids);
  EXPECT_EQ(result.encoderTokens, static_cast<int>(ids.size()));
  EXPECT_EQ(result.inputIds, ids);
  int total = 0;
  for (const auto frames : result.predictedDurations) total += frames;
  EXPECT_EQ(result.acousticFrames, total);
  EXPECT_EQ(result.sampleRate, 24000);
  expectFramesFollowTheScript(result, stages);
  KokoroAneStageTimings timings = result.timings;
  for (const auto stage : allKokoroAneStages) EXPECT_GE(timings[stage], 0.0) << toString(stage);

  // What the stages received: the shapes of the call's arrays.
  const auto postAlbert = stages.program(KokoroAneStage::postAlbert).calls().back();
  EXPECT_EQ(postAlbert.inputs.multiArray("style_s").shape(), (platform::ml::Shape{1, 128}));
  EXPECT_EQ(postAlbert.inputs.multiArray("speed").shape(), (platform::ml::Shape{1}));
  const auto alignment = stages.program(KokoroAneStage::alignment).calls().back();
  EXPECT_EQ(alignment.inputs.multiArray("pred_dur").shape(),
            (platform::ml::Shape{1, static_cast<std::int64_t>(ids.size())}));
  const auto noise = stages.program(KokoroAneStage::noise).calls().back();
  EXPECT_EQ(noise.inputs.multiArray("F0_curve").shape(), (platform::ml::Shape{1, 2 * total}));

  // Every id at an even number of frames: twice the speed, half the frames.
  for (const auto id : ids) {
    auto token = stages.token(id);
    token.frames = token.amplitude == 0.0f ? 2 : 4;
    stages.setToken(id, token);
  }
  const auto normal = run(ids);
  const auto fast = run(ids, 2.0f);
  EXPECT_EQ(fast.acousticFrames * 2, normal.acousticFrames);
  expectFramesFollowTheScript(fast, stages);
}

TEST_F(KokoroAneSynthesizerTest, OutputsOfAnyTypeAndLayout) {
  const auto reference = run(ids);
  for (const auto stage : allKokoroAneStages) {
    stages.program(stage).setFloat16Outputs(true);
    stages.program(stage).setStridedOutputs(true);
  }
  const auto result = run(ids);
  EXPECT_EQ(result.predictedDurations, reference.predictedDurations);
  ASSERT_EQ(result.samples.size(), reference.samples.size());
  for (std::size_t k = 0; k < result.samples.size(); ++k) ASSERT_NEAR(result.samples[k], reference.samples[k], 2e-3) << k;
}

TEST_F(KokoroAneSynthesizerTest, DurationsAndTheFrameCap) {
  const Ids four{0, 10, 11, 0};
  const struct {
    std::vector<float> durations;
    std::string error;
    Ids predicted;
  } cases[] = {
      {{0.4f, 1.5f, 2.5f, 3000.0f}, "KokoroAne PostAlbert produced T_a=2006 frames > MAX_FRAMES=2000. Chunk the input.", {}},
      {{998.0f, 1000.4f, -3.0f, 0.5f}, "", {998, 1000, 1, 1}},
      {{1.0f, NAN, 2.0f, 3.0f},
       "KokoroAne stage 'postAlbert' returned non-finite values in 'duration'. The CoreML runtime mis-executed the "
       "model on this OS (seen on iOS 27 betas).",
       {}},
      {{1.0f, INFINITY, 2.0f, 3.0f},
       "KokoroAne stage 'postAlbert' returned non-finite values in 'duration'. The CoreML runtime mis-executed the "
       "model on this OS (seen on iOS 27 betas).",
       {}},
  };
  for (const auto& c : cases) {
    stages.setDurations(c.durations);
    const int aligned = calls(KokoroAneStage::alignment);
    if (c.error.empty()) {
      const auto result = run(four);
      EXPECT_EQ(result.predictedDurations, c.predicted);
      EXPECT_EQ(result.acousticFrames, 2000);
      EXPECT_EQ(result.samples.size(), 2000u * 600u);
    } else {
      EXPECT_EQ(failure(four), c.error);
      EXPECT_EQ(calls(KokoroAneStage::alignment), aligned);
    }
  }
}

TEST_F(KokoroAneSynthesizerTest, Failures) {
  const std::vector<float> short127(127, 0.0f);
  const std::vector<float> full(128, 0.0f);
  EXPECT_THROW(
      {
        try {
          KokoroAneSynthesizer::synthesize(ids, short127, full, 1.0f, store);
        } catch (const KokoroAneError& error) {
          EXPECT_STREQ(error.what(), "KokoroAne voice pack is invalid: style_s must be length 128, got 127");
          throw;
        }
      },
      KokoroAneError);
  try {
    KokoroAneSynthesizer::synthesize(ids, full, short127, 1.0f, store);
  } catch (const KokoroAneError& error) {
    EXPECT_STREQ(error.what(), "KokoroAne voice pack is invalid: style_timbre must be length 128, got 127");
  }
  EXPECT_EQ(calls(KokoroAneStage::albert), 0);

  stages.program(KokoroAneStage::tail).omitOutput("audio");
  EXPECT_EQ(failure(ids),
            "KokoroAne stage 'tail' failed: Model KokoroTail_v2.mlmodelc: the prediction did not produce output 'audio'");
  for (const auto stage : allKokoroAneStages) EXPECT_EQ(calls(stage), 1) << toString(stage);

  stages.program(KokoroAneStage::prosody).failOnCall(2);
  const std::string failed = failure(ids);
  EXPECT_EQ(failed.rfind("KokoroAne stage 'prosody' failed: ", 0), 0u) << failed;

  KokoroAneModelStore empty(std::nullopt, {}, KokoroAneVariant::english);
  EXPECT_THROW(KokoroAneSynthesizer::synthesize(ids, full, full, 1.0f, empty), KokoroAneError);
}

TEST_F(KokoroAneSynthesizerTest, CancelledWhileTheVocoderRuns) {
  stages.program(KokoroAneStage::vocoder).setCost(std::chrono::seconds(5));
  std::stop_source stop;
  std::jthread canceller([&] {
    while (stages.program(KokoroAneStage::vocoder).callCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run(ids, 1.0f, stop.get_token()), CancellationError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(calls(KokoroAneStage::tail), 0);
}

TEST_F(KokoroAneSynthesizerTest, TwoThreadsOnOneStore) {
  const auto reference = run(ids);
  // A slow first stage makes both calls run it at the same time.
  stages.program(KokoroAneStage::albert).setCost(std::chrono::milliseconds(300));
  KokoroAneSynthesisResult results[2];
  {
    std::jthread other([&] { results[1] = run(ids); });
    results[0] = run(ids);
  }
  for (const auto& result : results) {
    EXPECT_EQ(result.samples, reference.samples);
    EXPECT_EQ(result.predictedDurations, reference.predictedDurations);
  }
  EXPECT_EQ(stages.program(KokoroAneStage::albert).maxConcurrentCalls(), 2);
}

}  // namespace
}  // namespace kestrelvox

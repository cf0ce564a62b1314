#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kestrelvox/tts/g2p/g2p_model.h"
#include "kestrelvox/tts/quenlet/manager/quenlet_manager.h"
#include "kestrelvox/tts/quenlet/quenlet_symbols.h"
#include "test_support/audio/tone_spans.h"
#include "test_support/audio/wav_check.h"
#include "test_support/g2p/synthetic_g2p.h"
#include "test_support/process/process_helpers.h"
#include "test_support/quenlet/quenlet_hub_test.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using test_support::audio::ToneSpan;

using QuenletEndToEndTest = test_support::quenlet::QuenletHubTest;

// English text with punctuation through every stage of both variants, with
// a little noise and an amplitude past full scale, to WAV files that sox
// reads. Every token sounds for its two frames at its amplitude, clamped.
TEST_F(QuenletEndToEndTest, TextToAWavFile) {
  test_support::process::ScopedEnvironmentVariable ci("CI", std::nullopt);
  test_support::g2p::SyntheticG2P g2pKit;
  test_support::g2p::serveSentenceReadings(*hub, g2pKit);
  kit.setLogStd(std::log(0.03f));
  kit.setAmplitude(QuenletSymbols::sequence("\u0259")[0], 3.0f);
  const std::vector<std::int32_t> tokens =
      QuenletSymbols::intersperse(QuenletSymbols::sequence(test_support::g2p::kSentencePhonemes));
  ASSERT_EQ(tokens.size(), 41u);
  std::vector<ToneSpan> spans;
  for (const std::int32_t token : tokens) spans.push_back({512, kit.mean(token, 0)});

  const auto g2p = G2PModel::makeForTesting();
  for (const QuenletVariant& variant : QuenletVariant::allCases()) {
    QuenletManager manager(variant, std::nullopt, platform::ml::ComputeUnits::all, 0.667f, 1.0f, g2p.get());
    manager.initialize();
    const std::vector<float> samples = manager.synthesize(test_support::g2p::kSentence, 3);
    ASSERT_EQ(samples.size(), tokens.size() * 512) << variant.rawValue();
    for (const float sample : samples) ASSERT_TRUE(sample >= -1.0f && sample <= 1.0f) << sample;
    for (const std::string& mismatch :
         test_support::audio::toneSpanMismatches(samples, manager.sampleRate(), spans, 128, 0.15)) {
      ADD_FAILURE() << variant.rawValue() << ": " << mismatch;
    }

    for (const std::string& mismatch : test_support::audio::soxWavMismatches(
             samples, manager.sampleRate(), home / (variant.rawValue() + ".wav"))) {
      ADD_FAILURE() << variant.rawValue() << ": " << mismatch;
    }
  }
}

}  // namespace
}  // namespace kestrelvox

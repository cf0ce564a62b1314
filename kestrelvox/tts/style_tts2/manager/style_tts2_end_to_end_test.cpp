#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kestrelvox/tts/g2p/g2p_model.h"
#include "kestrelvox/tts/style_tts2/manager/style_tts2_manager.h"
#include "kestrelvox/tts/style_tts2/pipeline/tokenizer/style_tts2_text_cleaner.h"
#include "test_support/audio/tone_spans.h"
#include "test_support/audio/wav_check.h"
#include "test_support/g2p/synthetic_g2p.h"
#include "test_support/process/process_helpers.h"
#include "test_support/style_tts2/style_tts2_hub_test.h"

namespace kestrelvox {
namespace {

namespace fs = std::filesystem;
using test_support::audio::ToneSpan;
using test_support::process::runCommand;
using test_support::process::shellQuoted;

using StyleTTS2EndToEndTest = test_support::style_tts2::StyleTTS2HubTest;

// Text with punctuation through every stage, in the voice of a stereo
// recording at another rate, to a WAV file that sox reads. The words sound
// for two frames a phoneme; the pad, the spaces and the punctuation are
// silent.
TEST_F(StyleTTS2EndToEndTest, TextToAWavFile) {
  test_support::process::ScopedEnvironmentVariable ci("CI", std::nullopt);
  test_support::g2p::SyntheticG2P g2pKit;
  test_support::g2p::serveSentenceReadings(*hub, g2pKit);
  const fs::path reference = home / "reference.wav";
  const auto made = runCommand("sox -n -r 22050 -c 2 " + shellQuoted(reference.string()) +
                               " synth 0.5 sine 220 2>&1");
  ASSERT_EQ(made.exitCode, 0) << made.output;

  const auto g2p = G2PModel::makeForTesting();
  StyleTTS2Manager manager(std::nullopt, platform::ml::ComputeUnits::all, g2p.get());
  manager.initialize();
  const std::vector<float> samples = manager.synthesize(test_support::g2p::kSentence, reference);
  // The phonemes with the pad: 21 ids of two 300-sample frames, less the tail.
  const std::vector<std::int32_t> ids = StyleTTS2TextCleaner::encode(test_support::g2p::kSentencePhonemes, true);
  ASSERT_EQ(ids.size(), 21u);
  ASSERT_EQ(samples.size(), ids.size() * 600 - 50);
  // The decoder hears the text one frame late: the pad's first frame twice,
  // the last id's second frame not at all.
  std::vector<ToneSpan> spans{{300, 0.0f}};
  for (const std::int32_t id : ids) spans.push_back({600, id <= 16 ? 0.0f : 0.5f});
  spans.back().samples -= 300 + 50;
  for (const std::string& mismatch : test_support::audio::toneSpanMismatches(samples, 24000, spans, 64, 0.01)) {
    ADD_FAILURE() << mismatch;
  }

  for (const std::string& mismatch : test_support::audio::soxWavMismatches(samples, 24000, home / "spoken.wav")) {
    ADD_FAILURE() << mismatch;
  }
}

}  // namespace
}  // namespace kestrelvox

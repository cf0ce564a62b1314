// LuxTTS on the synthetic kit, whose models cost nothing beyond their own
// arithmetic (the time inside their predict functions is taken out):
//
// 1. synthesize(text:) with a 5-second prompt, for a text that fills the
//    282-frame vocoder and one that needs the 555-frame vocoder: the time
//    outside the models per second of generated audio (prompt loading and
//    features, phonemization, the four-step update, the vocoder input);
// 2. building the English converter (decompressing and parsing the shipped
//    lexicon);
// 3. phonemizing 1,000 words of running English text.
//
// Each figure is reported as min and median over the repeats. Not a Google
// Benchmark; no peer on this machine runs these models.
//   lux_tts_bench [repeats]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "kestrelvox/shared/audio/audio_wav.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/lux_tts/g2p/lux_tts_g2p.h"
#include "kestrelvox/tts/lux_tts/manager/lux_tts_manager.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/lux_tts/synthetic_lux_tts.h"

#include "bench_args.h"
#include "bench_figures.h"

namespace {

using bench::summarize;
using Summary = bench::Figures;

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Five seconds of a voiced-sounding tone mix at 24 kHz.
std::vector<float> promptSamples() {
  std::vector<float> x(120000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / 24000.0;
    x[i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 140 * t) +
                              0.1 * std::sin(2 * std::numbers::pi * 280 * t) +
                              0.05 * std::sin(2 * std::numbers::pi * 560 * t));
  }
  return x;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = std::max(bench::numberArgument(argc, argv, 1, 20), 1);

  test_support::TemporaryDirectory folder;
  test_support::lux_tts::SyntheticLuxTts kit;
  kit.install(folder / "luxtts");
  // The kit's call recording is test machinery, not model time.
  for (const std::string& bundle : test_support::lux_tts::SyntheticLuxTts::bundleNames()) {
    kit.program(bundle).setRecordCalls(false);
    kit.program(bundle).setRecordValues(false);
  }
  const auto wav = kestrelvox::AudioWAV::data(promptSamples(), 24000, false);
  const std::filesystem::path prompt = folder / "prompt.wav";
  test_support::writeTextFile(prompt, std::string(wav.begin(), wav.end()));

  kestrelvox::LuxTtsManager manager(folder.path(), "gpu");
  manager.initialize();
  const std::string transcript = "This is how my voice sounds when I read aloud, slowly and clearly.";
  const struct {
    const char* name;
    std::string text;
  } texts[] = {
      {"282 bucket", "The harbour lay quiet in the light."},
      {"555 bucket", "After the long winter, the markets opened early and the old bell rang at noon."},
  };
  const auto phonemeCount = [&](const std::string& text) {
    return kestrelvox::unicodeScalars(manager.englishG2p()->phonemize(text)).size();
  };
  std::printf("synthesize(text:) with a 5 s prompt (%zu phonemes in its transcript), models at zero cost, %d "
              "repeats\n",
              phonemeCount(transcript), repeats);
  for (const auto& text : texts) {
    std::vector<double> perAudioSecond;
    kestrelvox::LuxTtsSynthesisResult result;
    for (int r = 0; r < repeats + 1; ++r) {
      kit.resetPredictTime();
      const auto start = Clock::now();
      result = manager.synthesize(text.text, prompt, transcript);
      const double outside = seconds(Clock::now() - start) - seconds(kit.predictTime());
      const double audio = static_cast<double>(result.samples.size()) / result.sampleRate;
      if (r > 0) perAudioSecond.push_back(outside / audio);  // the first run warms the caches
    }
    const Summary s = summarize(perAudioSecond);
    std::printf("  %s (%zu phonemes): %lld generated frames, %.2f s of audio; outside the models %.3f ms (min) / %.3f ms "
                "(median) per second of audio\n",
                text.name, phonemeCount(text.text), static_cast<long long>(result.generatedFrames),
                static_cast<double>(result.samples.size()) / result.sampleRate, s.min * 1e3, s.median * 1e3);
  }

  std::vector<double> construction;
  for (int r = 0; r < std::min(repeats, 10); ++r) {
    const auto start = Clock::now();
    const kestrelvox::LuxTtsG2p g2p;
    construction.push_back(seconds(Clock::now() - start));
  }
  const Summary built = summarize(construction);
  std::printf("English converter construction: %.3f s (min) / %.3f s (median)\n", built.min, built.median);

  const auto g2p = manager.englishG2p();
  const std::string paragraph =
      "When the committee met on Tuesday, nobody expected the report to be finished; yet by the evening "
      "the well-known author had read every page twice, marked forty-two corrections and sent it back. ";
  std::istringstream words(paragraph);
  int perParagraph = 0;
  for (std::string word; words >> word;) ++perParagraph;
  std::string thousand;
  int count = 0;
  while (count < 1000) {
    thousand += paragraph;
    count += perParagraph;
  }
  std::vector<double> phonemization;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    const std::string phonemes = g2p->phonemize(thousand);
    phonemization.push_back(seconds(Clock::now() - start) * 1000.0 / count);
  }
  const Summary p = summarize(phonemization);
  std::printf("Phonemization: %.2f ms (min) / %.2f ms (median) per 1,000 words\n", p.min * 1e3, p.median * 1e3);
  return 0;
}

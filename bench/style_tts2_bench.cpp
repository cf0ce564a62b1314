// The StyleTTS2 manager around its models, on the synthetic kit at zero cost
// with real-order channel widths (512), in the voice of a 5 s reference:
//   (a) synthesize(ipa:) of 255-character phoneme strings;
//   (b) synthesize(text:) of a text of about two minutes of speech;
//   (c) the reference spectrogram of the 5 s recording (file read included).
// The time the kit's models spend in their predict functions is taken out of
// (a) and (b), so the figures are the engine's own work per second of audio.
// Each is repeated; the minimum and the median are printed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/shared/audio/audio_wav.h"
#include "kestrelvox/tts/g2p/g2p_model.h"
#include "kestrelvox/tts/shared/tts_cache_directory.h"
#include "kestrelvox/tts/style_tts2/manager/style_tts2_manager.h"
#include "kestrelvox/tts/style_tts2/pipeline/tokenizer/style_tts2_text_cleaner.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/g2p/synthetic_g2p.h"
#include "test_support/process/process_helpers.h"
#include "test_support/style_tts2/synthetic_style_tts2.h"

#include "bench_args.h"
#include "bench_figures.h"

namespace {

using bench::summarize;
using Figures = bench::Figures;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

fs::path writeReference(const fs::path& folder) {
  std::vector<float> voice(5 * 24000);
  for (std::size_t i = 0; i < voice.size(); ++i) {
    voice[i] = 0.3f * std::sin(2.0f * 3.14159265f * 180.0f * static_cast<float>(i) / 24000.0f) +
               0.05f * std::sin(0.37f * static_cast<float>(i));
  }
  const std::vector<std::uint8_t> bytes = kestrelvox::AudioWAV::data(voice, 24000, false);
  const fs::path path = folder / "reference.wav";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Phoneme strings of 255 characters of the text cleaner's alphabet, words
// of four to eight letters between blanks.
std::vector<std::string> phonemeStrings(int count) {
  const auto& symbols = kestrelvox::StyleTTS2TextCleaner::symbols();
  std::mt19937 random(5);
  std::uniform_int_distribution<std::size_t> letter(43, symbols.size() - 1);
  std::uniform_int_distribution<int> length(4, 8);
  std::vector<std::string> strings;
  for (int s = 0; s < count; ++s) {
    std::string text;
    std::size_t characters = 0;
    while (characters < 255) {
      const int word = length(random);
      for (int i = 0; i < word && characters < 254; ++i, ++characters) text += symbols[letter(random)];
      text += ' ';
      ++characters;
    }
    strings.push_back(text);
  }
  return strings;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrelvox;
  const int repeats = std::max(1, bench::numberArgument(argc, argv, 1, 5));
  test_support::TemporaryDirectory home;
  test_support::process::ScopedEnvironmentVariable cache("XDG_CACHE_HOME", home.path().string());
  test_support::style_tts2::SyntheticStyleTTS2 kit(
      test_support::style_tts2::KitWidths{512, 512, 512, 768, 50});
  for (const std::string& bundle : test_support::style_tts2::SyntheticStyleTTS2::bundleNames()) {
    kit.program(bundle).setRecordCalls(false);
  }
  const fs::path models = TtsCacheDirectory::defaultCacheRoot();
  kit.install(models / "styletts2");
  test_support::g2p::SyntheticG2P g2pKit;
  g2pKit.install(models / "kokoro");
  std::ofstream(models / "kokoro" / "us_lexicon_cache.json")
      << R"({"lower": {"hello": ["h", "ə", "l", "O"], "world": ["w", "ɜ", "ɹ", "l", "d"],
                      "quiet": ["k", "w", "I", "ə", "t"], "speech": ["s", "p", "i", "ː", "t", "ʃ"]},
            "caseSensitive": {}})";
  const fs::path reference = writeReference(home.path());
  const auto g2p = G2PModel::makeForTesting();
  StyleTTS2Manager manager(std::nullopt, platform::ml::ComputeUnits::cpuOnly, g2p.get());
  manager.initialize();

  // (a) and (b): non-model milliseconds per second of synthesized audio.
  const auto measure = [&](const char* name, const std::function<std::vector<float>()>& run) {
    std::vector<double> perSecond, wall;
    double audioSeconds = 0;
    run();  // warm-up: buckets loaded
    for (int r = 0; r < repeats; ++r) {
      kit.resetPredictTime();
      const auto start = Clock::now();
      const std::vector<float> samples = run();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const double inModels = std::chrono::duration<double>(kit.predictTime()).count();
      audioSeconds = static_cast<double>(samples.size()) / 24000.0;
      wall.push_back(seconds);
      perSecond.push_back((seconds - inModels) * 1000.0 / audioSeconds);
    }
    const Figures w = summarize(wall), n = summarize(perSecond);
    std::printf("%-34s audio %7.1f s  wall %8.3f s (min)  non-model %7.3f ms/s (min)  %7.3f ms/s (median)\n", name,
                audioSeconds, w.min, n.min, n.median);
  };

  const std::vector<std::string> strings = phonemeStrings(8);
  measure("synthesize(ipa:), 8 x 255 chars", [&] {
    std::vector<float> all;
    for (const std::string& ipa : strings) {
      const std::vector<float> samples = manager.synthesizeIpa(ipa, reference);
      all.insert(all.end(), samples.begin(), samples.end());
    }
    return all;
  });

  std::string text;
  const char* words[] = {"Hello", "world,", "quiet", "speech.", "hello", "world!"};
  for (int i = 0; i < 800; ++i) {
    text += words[i % 6];
    text += ' ';
  }
  measure("synthesize(text:), two minutes", [&] { return manager.synthesize(text, reference); });

  // (c) the reference spectrogram per call.
  std::vector<double> mel;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    const StyleTTS2MelExtractor::Mel result = manager.referenceMel(reference);
    mel.push_back(std::chrono::duration<double>(Clock::now() - start).count() * 1000.0);
    if (result.frames != 401) std::printf("unexpected frame count %lld\n", static_cast<long long>(result.frames));
  }
  const Figures m = summarize(mel);
  std::printf("%-34s %7.3f ms (min)  %7.3f ms (median)\n", "referenceMel(from:), 5 s", m.min, m.median);
  return 0;
}

// The Quenlet manager around its models, on the synthetic kit (real channel
// counts, every token two frames) with prior noise on: synthesize(ipa:) of an
// IPA text of about two minutes of speech, for the micro and the nano
// variant. The time the kit's models spend in their predict functions is
// taken out, so the figures are the engine's own work per second of audio
// (chunking, tokens, durations, prior sampling, fades, joining). Each is
// repeated; the minimum and the median are printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kestrelvox/download/quenlet_constants.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/g2p/g2p_model.h"
#include "kestrelvox/tts/quenlet/manager/quenlet_manager.h"
#include "kestrelvox/tts/quenlet/quenlet_symbols.h"
#include "kestrelvox/tts/shared/tts_cache_directory.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/g2p/synthetic_g2p.h"
#include "test_support/process/process_helpers.h"
#include "test_support/quenlet/synthetic_quenlet.h"

#include "bench_args.h"
#include "bench_figures.h"

namespace {

using bench::summarize;
using Figures = bench::Figures;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Words of three to eight letters and IPA symbols (the combining mark left
// out) between blanks, with a punctuation mark after every sixth word, until
// `characters` characters.
std::string ipaText(std::size_t characters) {
  const std::u32string& symbols = kestrelvox::QuenletSymbols::symbols();
  std::u32string letters;
  for (std::size_t id = 43; id < symbols.size(); ++id) {
    if (symbols[id] != U'\u0329' && symbols[id] != U'\'') letters += symbols[id];
  }
  const char32_t marks[] = {U',', U'.', U'?', U'!', U';', U':'};
  std::mt19937 random(11);
  std::uniform_int_distribution<std::size_t> letter(0, letters.size() - 1);
  std::uniform_int_distribution<int> length(3, 8);
  std::u32string text;
  for (int word = 1; text.size() < characters; ++word) {
    const int count = length(random);
    for (int i = 0; i < count; ++i) text += letters[letter(random)];
    if (word % 6 == 0) text += marks[static_cast<std::size_t>(word / 6) % 6];
    text += U' ';
  }
  return kestrelvox::utf8FromScalars(text);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrelvox;
  const int repeats = std::max(1, bench::numberArgument(argc, argv, 1, 7));
  test_support::TemporaryDirectory home;
  test_support::process::ScopedEnvironmentVariable cache("XDG_CACHE_HOME", home.path().string());
  test_support::quenlet::SyntheticQuenlet kit;
  kit.setRecordCalls(false);
  kit.setLogStd(-1.0f);
  const fs::path models = TtsCacheDirectory::defaultCacheRoot();
  const std::string text = ipaText(2700);
  test_support::g2p::SyntheticG2P g2pKit;
  g2pKit.install(models / "kokoro");
  std::ofstream(models / "kokoro" / "us_lexicon_cache.json")
      << R"({"lower": {"hello": ["h", "ə", "l", "O"], "world": ["w", "ɜ", "ɹ", "l", "d"]}, "caseSensitive": {}})";

  for (const QuenletVariant& variant : QuenletVariant::allCases()) {
    kit.install(variant, models / variant.repo().folderName());
    const auto g2p = G2PModel::makeForTesting();
    QuenletManager manager(variant, std::nullopt, platform::ml::ComputeUnits::cpuOnly,
                           QuenletConstants::defaultNoiseScale, QuenletConstants::defaultSpeed, g2p.get());
    manager.initialize();
    manager.synthesizeIpa(text, 1);  // warm-up: buckets loaded

    std::vector<double> perSecond, wall;
    double audioSeconds = 0;
    for (int r = 0; r < repeats; ++r) {
      kit.resetPredictTime();
      const auto start = Clock::now();
      const std::vector<float> samples = manager.synthesizeIpa(text, static_cast<std::uint64_t>(r) + 1);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const double inModels = std::chrono::duration<double>(kit.predictTime()).count();
      audioSeconds = static_cast<double>(samples.size()) / QuenletConstants::sampleRate;
      wall.push_back(seconds);
      perSecond.push_back((seconds - inModels) * 1000.0 / audioSeconds);
    }
    const Figures w = summarize(wall), n = summarize(perSecond);
    std::printf("synthesize(ipa:) %-5s %zu chars  audio %6.1f s  wall %7.3f s (min)  non-model %6.3f ms/s (min)  "
                "%6.3f ms/s (median)\n",
                variant.rawValue().c_str(), graphemeCount(text), audioSeconds, w.min, n.min, n.median);
  }
  return 0;
}

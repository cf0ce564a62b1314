// Vocabulary rescoring against the vocabulary's size: one rescore of a
// 40-word transcript over 15 s of audio, the keyword spotter and the
// rescorer timed apart, through the synthetic CTC model at zero model cost.
// Beside it, the word-centric search with a BK-tree against the same search
// scanning the vocabulary linearly (the peer), in the same run.
//
// Not a Google Benchmark: each size prints one line of medians.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/bk_tree/bk_tree.h"
#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/boosting/vocabulary_boosting_session.h"
#include "test_support/audio/frame_codes.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ctc/rescorer_kit.h"

namespace {

using namespace kestrelvox;
namespace kit = test_support::ctc::rescorer_kit;

constexpr int kWords = 40;
constexpr double kSeconds = 15.0;

std::string randomWord(std::mt19937& rng) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz";
  std::uniform_int_distribution<int> length(4, 10);
  std::uniform_int_distribution<int> letter(0, 25);
  std::string word;
  for (int i = length(rng); i > 0; --i) word += letters[letter(rng)];
  return word;
}

CustomVocabularyContext vocabularyOf(int size, std::mt19937& rng) {
  std::uniform_int_distribution<std::int64_t> piece(2, static_cast<std::int64_t>(kit::pieces().size()) - 1);
  std::uniform_int_distribution<int> pieces(1, 3);
  CustomVocabularyContext vocabulary;
  vocabulary.terms.reserve(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i) {
    std::vector<std::int64_t> ids;
    for (int n = pieces(rng); n > 0; --n) ids.push_back(piece(rng));
    vocabulary.terms.emplace_back(randomWord(rng), std::nullopt, std::nullopt, std::nullopt, std::move(ids));
  }
  return vocabulary;
}

double medianMs(int repetitions, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  test_support::TemporaryDirectory home;
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  test_support::ctc::CtcScript script(static_cast<int>(kit::pieces().size()) + 1);
  for (int token = 2; token < static_cast<int>(kit::pieces().size()); ++token) script.on(token, token);
  const test_support::ctc::SyntheticCtcModels models(script, kit::pieces());
  models.install(home.path() / "Kestrelvox" / "Models", CtcModelVariant::ctc110m);
  const CtcModels loaded = models.models();

  // Audio saying a piece every few frames; a transcript of 40 words spread
  // over it, some of them near misses of vocabulary terms.
  std::mt19937 rng(50);
  std::vector<int> codes(static_cast<std::size_t>(kSeconds * 16000) / test_support::audio::kSamplesPerCodedFrame, 0);
  for (std::size_t i = 0; i < codes.size(); i += 3) codes[i] = 2 + static_cast<int>(i % 40);
  const std::vector<float> audio = test_support::audio::audioForFrameCodes(codes);

  std::printf("%8s %12s %12s %14s %14s %8s\n", "terms", "spotter_ms", "rescorer_ms", "word_tree_ms", "word_scan_ms",
              "ratio");
  for (const int size : {10, 100, 1000, 10000}) {
    std::mt19937 vocabularyRng(static_cast<unsigned>(size));
    const CustomVocabularyContext vocabulary = vocabularyOf(size, vocabularyRng);
    std::string transcript;
    std::vector<TokenTiming> timings;
    for (int w = 0; w < kWords; ++w) {
      std::string word = w % 4 == 0 ? vocabulary.terms[static_cast<std::size_t>(w) % vocabulary.terms.size()].text()
                                    : randomWord(rng);
      if (w % 4 == 0 && word.size() > 4) word.pop_back();  // a near miss
      const double start = w * kSeconds / kWords;
      timings.push_back(TokenTiming{"\xE2\x96\x81" + word, 0, start, start + 0.3, 1.0f});
      if (!transcript.empty()) transcript += ' ';
      transcript += word;
    }

    const VocabularyBoostingSession session(vocabulary, loaded);
    const int repetitions = size >= 10000 ? 3 : 7;
    CtcKeywordSpotter::SpotKeywordsResult spotted;
    const double spotterMs = medianMs(repetitions, [&] {
      spotted = session.spotter().spotKeywordsWithLogProbs(audio, session.vocabulary());
    });
    const float cbw = session.vocabSizeConfig().cbw;
    const float minSimilarity = session.minSimilarity();
    const double rescorerMs = medianMs(repetitions, [&] {
      session.rescorer().ctcTokenRescore(transcript, timings, spotted.logProbs, spotted.frameDuration, cbw, 0.5,
                                         minSimilarity);
    });

    const auto words = VocabularyRescorer::buildWordTimings(timings);
    VocabularyRescorer scan = session.rescorer();
    VocabularyRescorer tree = session.rescorer();
    tree.useBKTree = true;
    tree.bkTree = BKTree(session.vocabulary().terms);
    const auto wordCentric = [&](const VocabularyRescorer& rescorer) {
      return medianMs(repetitions, [&] {
        rescorer.rescoreWithConstrainedCTCWordCentric(transcript, words, spotted.logProbs, spotted.frameDuration,
                                                      cbw, 0.5, minSimilarity, nullptr);
      });
    };
    const double scanMs = wordCentric(scan);
    const double treeMs = wordCentric(tree);
    std::printf("%8d %12.3f %12.3f %14.3f %14.3f %8.3f\n", size, spotterMs, rescorerMs, treeMs, scanMs,
                treeMs / scanMs);
  }
  ::unsetenv("XDG_DATA_HOME");
  return 0;
}

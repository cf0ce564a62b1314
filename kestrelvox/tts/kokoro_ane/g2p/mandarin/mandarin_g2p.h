#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_custom_lexicon.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_g2pw.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_hmm_segmenter.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_pinyin.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_pinyin_dict.h"

namespace kestrelvox {

// Mandarin text to the phoneme string of the Kokoro Mandarin voices:
// numbers read out, the text cut into lexicon hits, dictionary words, runs
// and punctuation, polyphones settled by the polyphone model, erhua and tone
// sandhi applied, each syllable in the model's bopomofo alphabet with its
// tone digit. A value: copies share the tables and the polyphone model.
class MandarinG2P {
 public:
  // Readings of a dictionary phrase or of one Hanzi.
  struct Pinyin {
    std::vector<std::string> readings;
    int hanziCount = 0;
    // The Hanzi read.
    std::string text;
  };
  // The pinyin tokens of a lexicon hit.
  struct Syllables {
    std::vector<MandarinPinyinNormalizer::Syllable> syllables;
  };
  struct Punctuation {
    std::string text;
  };
  // Copied to the output as it is.
  struct Literal {
    std::string text;
  };
  // The polyphone model's syllable for one character, with its tone digit.
  struct BopomofoOverride {
    std::string text;
  };
  using Segment = std::variant<Pinyin, Syllables, Punctuation, Literal, BopomofoOverride>;

  // A one-character pinyin segment whose reading the polyphone model may
  // replace.
  struct PolyphoneTarget {
    std::size_t segmentIdx = 0;
    std::size_t charPos = 0;
  };
  struct SegmentResult {
    std::vector<Segment> segments;
    std::vector<PolyphoneTarget> targets;
  };

  MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinHmmSegmenter> hmmSegmenter,
              std::shared_ptr<MandarinG2pwModel> g2pw);
  MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);

  const MandarinCustomLexicon& customLexicon() const { return customLexicon_; }
  // Takes effect at the next phonemize.
  void setCustomLexicon(MandarinCustomLexicon lexicon) { customLexicon_ = std::move(lexicon); }

  const MandarinPinyinDict& dict() const { return dict_; }
  const std::optional<MandarinHmmSegmenter>& hmmSegmenter() const { return hmmSegmenter_; }
  const std::shared_ptr<MandarinG2pwModel>& g2pw() const { return g2pw_; }

  // Throws KokoroAneError::inputProcessingFailed for text that is empty
  // after number reading and clean-up, or that yields no phonemes.
  std::string phonemize(std::string_view text) const;

  // Whether any scalar is a CJK ideograph (or U+3007).
  static bool looksLikeHanzi(std::string_view text);
  // Full-width and CJK punctuation to its ASCII or typographic form, runs of
  // white space to one space, trimmed.
  static std::string normalizeText(std::string_view text);
  // The segments of a text given as grapheme clusters (in NFC).
  SegmentResult segment(std::span<const std::string> chars) const;

 private:
  MandarinPinyinDict dict_;
  std::optional<MandarinHmmSegmenter> hmmSegmenter_;
  std::shared_ptr<MandarinG2pwModel> g2pw_;
  MandarinCustomLexicon customLexicon_;
};

}  // namespace kestrelvox

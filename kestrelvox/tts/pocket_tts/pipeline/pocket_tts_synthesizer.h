#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestrelvox/tts/pocket_tts/pocket_tts_constants.h"

namespace kestrelvox {

class SentencePieceTokenizer;

// The PocketTTS synthesizer's operations; all static.
struct PocketTtsSynthesizer {
  PocketTtsSynthesizer() = delete;

  // ---- Text chunking and normalization ----

  // One piece of text that fits the token budget of a prefill.
  struct TextChunk {
    std::string text;
    // The second or a later part of a sentence that had to be cut.
    bool isMidSentence = false;

    bool operator==(const TextChunk&) const = default;
  };

  // A chunk's text as tokenized, and the frames generation runs after its
  // end of speech.
  struct NormalizedText {
    std::string text;
    int framesAfterEos = 0;

    bool operator==(const NormalizedText&) const = default;
  };

  // Lower-case abbreviations (without their dot) that do not end a sentence:
  // for the French pack, and for every other.
  static const std::unordered_set<std::string>& abbreviations();
  static const std::unordered_set<std::string>& frenchAbbreviations();

  // Cuts `text` into chunks of at most `maxTokens` tokens along sentence,
  // clause and word boundaries (a single word is never cut). Never empty.
  static std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                      int maxTokens, PocketTtsLanguage language);
  // A chunk's text as spoken: one space for each run of white space; a
  // chunk that starts a sentence loses trailing clause marks, starts with a
  // capital and ends with a sentence mark; a short one is padded.
  static NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);

  static std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);
  static std::vector<std::string> splitOversizedSentence(std::string_view sentence,
                                                         const SentencePieceTokenizer& tokenizer, int maxTokens);
  static std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
  static std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                                        int maxTokens);
};

}  // namespace kestrelvox

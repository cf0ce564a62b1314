// The text chunking and normalization of PocketTtsSynthesizer.
#include <unicode/uchar.h>

#include <string>
#include <utility>

#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_synthesizer.h"
#include "kestrelvox/tts/pocket_tts/tokenizer/sentence_piece_tokenizer.h"

namespace kestrelvox {
namespace {

using Chunk = PocketTtsSynthesizer::TextChunk;

std::size_t tokenCount(const SentencePieceTokenizer& tokenizer, std::string_view text) {
  return text.empty() ? 0 : tokenizer.encode(text).size();
}

bool fits(const SentencePieceTokenizer& tokenizer, std::string_view text, int maxTokens) {
  return static_cast<long long>(tokenCount(tokenizer, text)) <= maxTokens;
}

char32_t firstScalar(std::string_view cluster) {
  const std::u32string scalars = unicodeScalars(cluster);
  return scalars.empty() ? 0 : scalars.front();
}

bool isNumber(std::string_view cluster) {
  return u_getIntPropertyValue(static_cast<UChar32>(firstScalar(cluster)), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
bool isUppercase(std::string_view cluster) {
  return u_hasBinaryProperty(static_cast<UChar32>(firstScalar(cluster)), UCHAR_UPPERCASE);
}
bool isLetter(std::string_view cluster) {
  return u_hasBinaryProperty(static_cast<UChar32>(firstScalar(cluster)), UCHAR_ALPHABETIC);
}

// Built anew rather than replaced in place: g++ 12 warns falsely
// (-Wrestrict) about std::string::replace here.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at == std::string::npos) return;
  std::string result;
  std::size_t done = 0;
  for (; at != std::string::npos; at = text.find(from, done)) {
    result.append(text, done, at - done);
    result.append(to);
    done = at + from.size();
  }
  result.append(text, done, std::string::npos);
  text = std::move(result);
}

// Trimmed of white space and line breaks, with typographic quotes (and, in
// French, guillemets and no-break spaces) made plain.
std::string typographic(std::string_view text, PocketTtsLanguage language) {
  std::string result(trimUnicodeWhitespace(text));
  replaceAll(result, "\u2018", "'");
  replaceAll(result, "\u2019", "'");
  replaceAll(result, "\u201C", "\"");
  replaceAll(result, "\u201D", "\"");
  if (language == PocketTtsLanguage::french24L) {
    replaceAll(result, "\u00AB", "\"");
    replaceAll(result, "\u00BB", "\"");
    replaceAll(result, "\u00A0", " ");
    replaceAll(result, "\u202F", " ");
  }
  return result;
}

// Words are separated by U+0020 only; runs of spaces give no empty words.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t space = text.find(' ', start);
    const std::size_t end = space == std::string_view::npos ? text.size() : space;
    if (end > start) result.emplace_back(text.substr(start, end - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return result;
}

std::string joined(const std::vector<std::string>& parts, std::size_t from = 0) {
  std::string text;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) text += ' ';
    text += parts[i];
  }
  return text;
}

void keepTrimmed(std::vector<std::string>& into, std::string_view text) {
  std::string trimmed(trimSpacesAndTabs(text));
  if (!trimmed.empty()) into.push_back(std::move(trimmed));
}

bool endsWithClauseMark(std::string_view text) {
  return !text.empty() && (text.back() == ',' || text.back() == ';' || text.back() == ':');
}

}  // namespace

const std::unordered_set<std::string>& PocketTtsSynthesizer::abbreviations() {
  static const std::unordered_set<std::string> set{
      "dr",  "mr",   "mrs",  "ms",   "prof", "sr",     "jr",   "st",  "vs",  "etc", "inc", "ltd",
      "co",  "corp", "dept", "univ", "govt", "approx", "avg",  "est", "gen", "gov", "hon", "sgt",
      "cpl", "pvt",  "capt", "lt",   "col",  "maj",    "cmdr", "adm", "rev", "sen", "rep"};
  return set;
}

const std::unordered_set<std::string>& PocketTtsSynthesizer::frenchAbbreviations() {
  static const std::unordered_set<std::string> set{
      "m",   "mm",  "mme",  "mmes", "mlle", "mlles", "mtre", "mtres", "dr",  "drs", "pr",   "prs", "me",
      "mes", "st",  "ste",  "sts",  "stes", "etc",   "cf",   "ibid",  "op",  "cit", "ndlr", "nb",  "p",
      "pp",  "vol", "chap", "tome", "fig",  "av",    "bd",   "bld",   "rte", "no",  "nos"};
  return set;
}

std::vector<std::string> PocketTtsSynthesizer::splitSentences(std::string_view text, PocketTtsLanguage language) {
  const auto& known = language == PocketTtsLanguage::french24L ? frenchAbbreviations() : abbreviations();
  const std::vector<std::string> clusters = graphemeClusters(text);
  std::vector<std::string> sentences;
  std::string current;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    const std::string& cluster = clusters[i];
    current += cluster;
    bool ends = cluster == "!" || cluster == "?";
    if (cluster == ".") {
      std::string before(trimSpacesAndTabs(current));
      before.pop_back();  // the dot just added
      const std::vector<std::string> parts = words(before);
      const std::string lastWord = parts.empty() ? before : parts.back();
      const bool abbreviation = known.count(lowercased(lastWord)) > 0;
      const bool initial = graphemeCount(lastWord) == 1 && isUppercase(lastWord);
      const bool decimal = i + 1 < clusters.size() && isNumber(clusters[i + 1]);
      ends = !abbreviation && !initial && !decimal;
    }
    if (ends) {
      keepTrimmed(sentences, current);
      current.clear();
    }
  }
  keepTrimmed(sentences, current);
  return sentences;
}

std::vector<std::string> PocketTtsSynthesizer::splitAtClauseBoundaries(std::string_view text) {
  const std::vector<std::string> clusters = graphemeClusters(text);
  std::vector<std::string> clauses;
  std::string current;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    const std::string& cluster = clusters[i];
    current += cluster;
    bool ends = cluster == ";" || cluster == ":";
    if (cluster == ",") {
      // A comma between numbers (1,000) is part of the number.
      ends = !(i > 0 && i + 1 < clusters.size() && isNumber(clusters[i - 1]) && isNumber(clusters[i + 1]));
    }
    if (ends) {
      keepTrimmed(clauses, current);
      current.clear();
    }
  }
  keepTrimmed(clauses, current);
  return clauses;
}

std::vector<std::string> PocketTtsSynthesizer::splitAtWordBoundaries(std::string_view text,
                                                                     const SentencePieceTokenizer& tokenizer,
                                                                     int maxTokens) {
  const std::vector<std::string> all = words(text);
  if (all.size() < 2) return {std::string(text)};
  std::vector<std::vector<std::string>> parts;
  std::vector<std::string> current;
  for (const std::string& word : all) {
    std::vector<std::string> trial = current;
    trial.push_back(word);
    if (!current.empty() && !fits(tokenizer, joined(trial), maxTokens)) {
      parts.push_back(std::move(current));
      current = {word};
    } else {
      current = std::move(trial);
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  // A lone last word takes the last word of the part before with it.
  if (parts.size() >= 2 && parts.back().size() == 1 && parts[parts.size() - 2].size() >= 2) {
    std::vector<std::string>& before = parts[parts.size() - 2];
    parts.back().insert(parts.back().begin(), before.back());
    before.pop_back();
  }
  std::vector<std::string> result;
  result.reserve(parts.size());
  for (const auto& part : parts) result.push_back(joined(part));
  return result;
}

std::vector<std::string> PocketTtsSynthesizer::splitOversizedSentence(std::string_view sentence,
                                                                      const SentencePieceTokenizer& tokenizer,
                                                                      int maxTokens) {
  std::vector<std::string> parts;
  std::string current;
  for (const std::string& clause : splitAtClauseBoundaries(sentence)) {
    std::string candidate = current.empty() ? clause : current + " " + clause;
    if (fits(tokenizer, candidate, maxTokens)) {
      current = std::move(candidate);
      continue;
    }
    if (!current.empty()) parts.push_back(std::move(current));
    current.clear();
    if (fits(tokenizer, clause, maxTokens)) {
      current = clause;
    } else {
      for (std::string& part : splitAtWordBoundaries(clause, tokenizer, maxTokens)) parts.push_back(std::move(part));
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  if (parts.empty()) parts.emplace_back(sentence);
  return parts;
}

std::vector<Chunk> PocketTtsSynthesizer::chunkTextWithMetadata(std::string_view text,
                                                               const SentencePieceTokenizer& tokenizer, int maxTokens,
                                                               PocketTtsLanguage language) {
  const std::string whole = typographic(text, language);
  if (fits(tokenizer, whole, maxTokens)) return {Chunk{whole, false}};

  std::vector<Chunk> pieces;
  for (std::string& sentence : splitSentences(whole, language)) {
    if (fits(tokenizer, sentence, maxTokens)) {
      pieces.push_back({std::move(sentence), false});
      continue;
    }
    bool first = true;
    for (std::string& part : splitOversizedSentence(sentence, tokenizer, maxTokens)) {
      pieces.push_back({std::move(part), !first});
      first = false;
    }
  }
  if (pieces.empty()) return {Chunk{whole, false}};

  // Whole sentences pack together up to the budget; a continuation part
  // never joins a part that starts a sentence.
  std::vector<Chunk> chunks;
  Chunk current = std::move(pieces.front());
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    Chunk& piece = pieces[i];
    if (piece.isMidSentence != current.isMidSentence) {
      chunks.push_back(std::move(current));
      current = std::move(piece);
      continue;
    }
    std::string candidate = current.text + " " + piece.text;
    if (!fits(tokenizer, candidate, maxTokens)) {
      chunks.push_back(std::move(current));
      current = std::move(piece);
    } else {
      current.text = std::move(candidate);
    }
  }
  chunks.push_back(std::move(current));
  return chunks;
}

PocketTtsSynthesizer::NormalizedText PocketTtsSynthesizer::normalizeText(std::string_view text, bool isMidSentence,
                                                                         PocketTtsLanguage language) {
  // One space for each run of white space.
  std::u32string collapsed;
  bool inWhitespace = false;
  for (char32_t c : unicodeScalars(typographic(text, language))) {
    if (isUnicodeWhitespace(c)) {
      if (!inWhitespace) collapsed += U' ';
      inWhitespace = true;
    } else {
      collapsed += c;
      inWhitespace = false;
    }
  }
  std::string result = utf8FromScalars(collapsed);

  if (!isMidSentence) {
    while (endsWithClauseMark(result)) result.pop_back();
    result = std::string(trimSpacesAndTabs(result));
    std::vector<std::string> clusters = graphemeClusters(result);
    if (!clusters.empty() && isLetter(clusters.front())) {
      result = uppercased(clusters.front()) + result.substr(clusters.front().size());
      clusters = graphemeClusters(result);
    }
    if (!clusters.empty()) {
      const std::string& last = clusters.back();
      if (last != "." && last != "!" && last != "?") result += '.';
    }
  }

  if (!isMidSentence && words(result).size() < static_cast<std::size_t>(PocketTtsConstants::shortTextWordThreshold))
    return {std::string(8, ' ') + result, PocketTtsConstants::shortTextPadFrames};
  return {std::move(result), PocketTtsConstants::longTextExtraFrames};
}

}  // namespace kestrelvox

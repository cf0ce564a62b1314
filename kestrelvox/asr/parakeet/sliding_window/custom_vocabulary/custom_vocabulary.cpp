#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/custom_vocabulary.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"

namespace kestrelvox {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Calls `visit(scalar, bytes)` for each scalar of `text` (valid UTF-8).
template <typename Visit>
void forEachScalar(std::string_view text, Visit&& visit) {
  const auto length = static_cast<int32_t>(text.size());
  int32_t index = 0;
  while (index < length) {
    const int32_t start = index;
    UChar32 scalar;
    U8_NEXT(text.data(), index, length, scalar);
    visit(scalar, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(index - start)));
  }
}

bool isNewline(UChar32 c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Unicode White_Space, which holds every newline character too.
bool isWhiteSpaceOrNewline(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Space separators (Zs) and the tab.
bool isBlank(UChar32 c) { return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

bool isInCategories(UChar32 c, uint32_t mask) { return c >= 0 && (U_GET_GC_MASK(c) & mask) != 0; }

// Whether the canonical decomposition carries a combining accent, that is
// whether folding diacritics away would change the text.
bool hasDiacritics(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return false;
  const icu::UnicodeString decomposed = nfd->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))), status);
  if (U_FAILURE(status)) return false;
  for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
    if (u_charType(decomposed.char32At(i)) == U_NON_SPACING_MARK) return true;
  }
  return false;
}

struct SanitizedTerm {
  std::string sanitized;
  std::vector<std::string> warnings;
};

// Cleans a term's text as it is loaded and says what looks unusual about it.
// Only control characters change the text: with one present, line breaks,
// white space other than the plain space, and every control character are
// dropped, so no term carries a tab, a NUL or an escape code into a
// transcript. Everything else only warns.
SanitizedTerm sanitizeVocabularyTerm(std::string_view text) {
  SanitizedTerm result;
  bool control = false;
  forEachScalar(text, [&](UChar32 c, std::string_view) {
    control = control || isInCategories(c, U_GC_CC_MASK | U_GC_CF_MASK);
  });
  if (control) {
    result.warnings.emplace_back("contains control characters");
    forEachScalar(text, [&](UChar32 c, std::string_view bytes) {
      const bool drop = isNewline(c) || (isWhiteSpaceOrNewline(c) && c != ' ') || isInCategories(c, U_GC_CC_MASK);
      if (!drop) result.sanitized.append(bytes);
    });
  } else {
    result.sanitized.assign(text);
  }
  const std::string& cleaned = result.sanitized;
  if (hasDiacritics(cleaned)) result.warnings.emplace_back("contains diacritics - consider adding ASCII alias");
  bool digit = false;
  bool unusual = false;
  forEachScalar(cleaned, [&](UChar32 c, std::string_view) {
    digit = digit || isInCategories(c, U_GC_ND_MASK);
    const bool usual = isInCategories(c, U_GC_L_MASK | U_GC_M_MASK) || isBlank(c) || c == '-' || c == '\'';
    unusual = unusual || !usual;
  });
  if (digit) result.warnings.emplace_back("contains numbers");
  if (unusual) result.warnings.emplace_back("contains unusual characters");
  return result;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) text += separator;
    text += parts[i];
  }
  return text;
}

// The aliases that are not empty once sanitized, or none when none is left.
std::optional<std::vector<std::string>> sanitizedAliases(const std::vector<std::string>& aliases) {
  std::vector<std::string> kept;
  for (const auto& alias : aliases) {
    std::string cleaned = sanitizeVocabularyTerm(alias).sanitized;
    if (!cleaned.empty()) kept.push_back(std::move(cleaned));
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view withoutByteOrderMark(std::string_view bytes) {
  if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark) bytes.remove_prefix(kByteOrderMark.size());
  return bytes;
}

CustomVocabularyContext fromJsonBytes(std::string_view bytes) {
  const AppLogger logger("CustomVocabulary");
  const CustomVocabularyConfig config = platform::sys::parseJson(bytes).get<CustomVocabularyConfig>();
  CustomVocabularyContext context;
  if (config.alpha) context.alpha = *config.alpha;
  if (config.minCtcScore) context.minCtcScore = *config.minCtcScore;
  if (config.minSimilarity) context.minSimilarity = *config.minSimilarity;
  if (config.minCombinedConfidence) context.minCombinedConfidence = *config.minCombinedConfidence;
  if (config.minTermLength) context.minTermLength = *config.minTermLength;
  context.terms.reserve(config.terms.size());
  for (const CustomVocabularyTerm& term : config.terms) {
    SanitizedTerm cleaned = sanitizeVocabularyTerm(term.text());
    if (!cleaned.warnings.empty()) {
      logger.warning("Term '" + term.text() + "': " + joined(cleaned.warnings, ", "));
    }
    if (cleaned.sanitized.empty()) {
      logger.warning("Term '" + term.text() + "' is empty after sanitization, skipping");
      continue;
    }
    context.terms.emplace_back(std::move(cleaned.sanitized), term.weight(),
                               term.aliases() ? sanitizedAliases(*term.aliases()) : std::nullopt, term.tokenIds(),
                               term.ctcTokenIds(), term.minSimilarity());
  }
  return context;
}

// The lines between newline characters, empty ones left out.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  forEachScalar(text, [&](UChar32 c, std::string_view bytes) {
    if (!isNewline(c)) return;
    const auto offset = static_cast<std::size_t>(bytes.data() - text.data());
    if (offset > start) lines.push_back(text.substr(start, offset - start));
    start = offset + bytes.size();
  });
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

CustomVocabularyContext fromTextBytes(std::string_view bytes, const fs::path& file) {
  if (!isValidUtf8(bytes)) throw std::runtime_error("The vocabulary file " + file.string() + " is not UTF-8 text");
  CustomVocabularyContext context;
  for (const std::string_view rawLine : nonEmptyLines(withoutByteOrderMark(bytes))) {
    const std::string_view line = trimUnicodeWhitespace(rawLine);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      std::string text = sanitizeVocabularyTerm(line).sanitized;
      if (!text.empty()) context.terms.emplace_back(std::move(text), 10.0f);
      continue;
    }
    std::string text = sanitizeVocabularyTerm(trimSpacesAndTabs(line.substr(0, colon))).sanitized;
    if (text.empty()) continue;
    std::vector<std::string> aliases;
    std::string_view rest = line.substr(colon + 1);
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view alias = trimSpacesAndTabs(rest.substr(0, comma));
      if (!alias.empty()) aliases.emplace_back(alias);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    context.terms.emplace_back(std::move(text), 10.0f, sanitizedAliases(aliases));
  }
  return context;
}

// Decoding helpers: a value of the wrong type throws nlohmann's type_error,
// so every decoding failure is one kind of exception.
[[noreturn]] void wrongType(const Json& json, const std::string& key, const char* expected) {
  throw Json::type_error::create(302, "The value of \"" + key + "\" is not " + expected, &json);
}

const Json* optionalMember(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

std::optional<float> optionalFloat(const Json& object, const char* key) {
  const Json* value = optionalMember(object, key);
  if (!value) return std::nullopt;
  if (!value->is_number()) wrongType(*value, key, "a number");
  const double number = value->get<double>();
  if (std::isfinite(number) && std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max())) {
    wrongType(*value, key, "a number that fits a 32-bit float");
  }
  return static_cast<float>(number);
}

std::int64_t integerOf(const Json& value, const char* key) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      wrongType(value, key, "an integer that fits 64 bits");
    }
    return static_cast<std::int64_t>(number);
  }
  if (!value.is_number_integer()) wrongType(value, key, "an integer");
  return value.get<std::int64_t>();
}

std::optional<std::vector<std::int64_t>> optionalIntegers(const Json& object, const char* key) {
  const Json* value = optionalMember(object, key);
  if (!value) return std::nullopt;
  if (!value->is_array()) wrongType(*value, key, "an array of integers");
  std::vector<std::int64_t> numbers;
  numbers.reserve(value->size());
  for (const Json& element : *value) numbers.push_back(integerOf(element, key));
  return numbers;
}

float finite(float value, const char* key) {
  if (!std::isfinite(value)) {
    throw std::invalid_argument(std::string("The value of \"") + key + "\" is not a finite number");
  }
  return value;
}

void putFloat(Json& json, const char* key, const std::optional<float>& value) {
  if (value) json[key] = finite(*value, key);
}

}  // namespace

CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(const fs::path& file) {
  const std::string bytes = platform::sys::readFile(file);
  const std::string_view content = withoutByteOrderMark(bytes);
  const std::size_t first = content.find_first_not_of(" \t\n\r");
  if (first != std::string_view::npos && content[first] == '{') return fromJsonBytes(content);
  return fromTextBytes(bytes, file);
}

CustomVocabularyContext CustomVocabularyContext::load(const fs::path& file) {
  return fromJsonBytes(platform::sys::readFile(file));
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const fs::path& file) {
  return fromTextBytes(platform::sys::readFile(file), file);
}

CustomVocabularyContext::TokenizingResult CustomVocabularyContext::tokenizingMissingCtcTokens(
    const std::function<std::vector<std::int64_t>(const std::string&)>& tokenize) const {
  TokenizingResult result;
  result.context = *this;
  result.context.terms.clear();
  result.context.terms.reserve(terms.size());
  for (const CustomVocabularyTerm& term : terms) {
    if (term.ctcTokenIds() && !term.ctcTokenIds()->empty()) {
      result.context.terms.push_back(term);
      continue;
    }
    std::vector<std::int64_t> ids = tokenize(term.text());
    if (ids.empty()) {
      result.dropped.push_back(term.text());
      continue;
    }
    result.context.terms.emplace_back(term.text(), term.weight(), term.aliases(), term.tokenIds(), std::move(ids),
                                      term.minSimilarity());
    ++result.tokenized;
  }
  return result;
}

// The encoders fill a local object and hand it over at the end: `json` may
// be a value under construction, whose members nothing frees when a value
// that cannot be written throws part-way.
void to_json(Json& json, const CustomVocabularyTerm& term) {
  Json out = Json::object();
  out["text"] = term.text();
  putFloat(out, "weight", term.weight());
  if (term.aliases()) out["aliases"] = *term.aliases();
  if (term.tokenIds()) out["tokenIds"] = *term.tokenIds();
  if (term.ctcTokenIds()) out["ctcTokenIds"] = *term.ctcTokenIds();
  putFloat(out, "minSimilarity", term.minSimilarity());
  json = std::move(out);
}

void from_json(const Json& json, CustomVocabularyTerm& term) {
  if (!json.is_object()) wrongType(json, "terms", "an array of term objects");
  std::optional<std::vector<std::string>> aliases;
  if (const Json* value = optionalMember(json, "aliases")) aliases = value->get<std::vector<std::string>>();
  term = CustomVocabularyTerm(json.at("text").get<std::string>(), optionalFloat(json, "weight"), std::move(aliases),
                              optionalIntegers(json, "tokenIds"), optionalIntegers(json, "ctcTokenIds"),
                              optionalFloat(json, "minSimilarity"));
}

void to_json(Json& json, const CustomVocabularyConfig& config) {
  Json out = Json::object();
  putFloat(out, "alpha", config.alpha);
  out["terms"] = config.terms;
  putFloat(out, "minCtcScore", config.minCtcScore);
  putFloat(out, "minSimilarity", config.minSimilarity);
  putFloat(out, "minCombinedConfidence", config.minCombinedConfidence);
  if (config.minTermLength) out["minTermLength"] = *config.minTermLength;
  json = std::move(out);
}

void from_json(const Json& json, CustomVocabularyConfig& config) {
  if (!json.is_object()) wrongType(json, "the vocabulary", "an object");
  CustomVocabularyConfig decoded;
  decoded.alpha = optionalFloat(json, "alpha");
  decoded.terms = json.at("terms").get<std::vector<CustomVocabularyTerm>>();
  decoded.minCtcScore = optionalFloat(json, "minCtcScore");
  decoded.minSimilarity = optionalFloat(json, "minSimilarity");
  decoded.minCombinedConfidence = optionalFloat(json, "minCombinedConfidence");
  if (const Json* value = optionalMember(json, "minTermLength")) {
    const std::int64_t length = integerOf(*value, "minTermLength");
    if (length < std::numeric_limits<int>::min() || length > std::numeric_limits<int>::max()) {
      wrongType(*value, "minTermLength", "an integer that fits 32 bits");
    }
    decoded.minTermLength = static_cast<int>(length);
  }
  config = std::move(decoded);
}

}  // namespace kestrelvox

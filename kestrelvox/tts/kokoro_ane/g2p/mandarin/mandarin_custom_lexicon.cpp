#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_custom_lexicon.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_text.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_error.h"
#include "platform/sys/files.h"

namespace kestrelvox {

namespace {

using Strings = std::vector<std::pair<std::string, std::vector<std::string>>>;

KokoroAneError lexiconError(const std::string& message) {
  return KokoroAneError::inputProcessingFailed("MandarinCustomLexicon: " + message);
}

// The symbols of the Kokoro Mandarin vocabulary that bopomofo tokens may use.
const std::unordered_set<char32_t>& allowedBopomofoCharSet() {
  static const std::unordered_set<char32_t> set = [] {
    std::unordered_set<char32_t> scalars = MandarinBopomofoMap::symbolScalars();
    for (char32_t digit = U'1'; digit <= U'5'; ++digit) scalars.insert(digit);
    for (char32_t scalar : MandarinBopomofoMap::allowedPunctuation()) scalars.insert(scalar);
    return scalars;
  }();
  return set;
}

std::vector<std::string> whitespaceFields(std::string_view line) {
  std::vector<std::string> fields;
  std::u32string field;
  for (char32_t scalar : unicodeScalars(line)) {
    if (isUnicodeWhitespace(scalar)) {
      if (!field.empty()) fields.push_back(utf8FromScalars(field));
      field.clear();
    } else {
      field.push_back(scalar);
    }
  }
  if (!field.empty()) fields.push_back(utf8FromScalars(field));
  return fields;
}

MandarinCustomLexicon::Token parseToken(const std::string& token, const std::string& word) {
  if (token.empty()) throw lexiconError("'" + word + "' has an empty token");
  if (token[0] == '@') {
    const std::string_view rest = std::string_view(token).substr(1);
    if (rest.empty()) throw lexiconError("'" + word + "' has a bare '@' token");
    for (const std::string& character : graphemeClusters(rest)) {
      const std::optional<char32_t> scalar = mandarin_text::soleScalar(character);
      if (!scalar || allowedBopomofoCharSet().count(*scalar) == 0) {
        throw lexiconError("'" + word + "' bopomofo token contains char '" + character +
                           "' that is not in the v1.1-zh vocab");
      }
    }
    return MandarinCustomLexicon::Bopomofo{std::string(rest)};
  }
  const std::optional<MandarinPinyinNormalizer::Syllable> syllable = MandarinPinyinNormalizer::parseDigitForm(token);
  if (!syllable) {
    throw lexiconError("'" + word + "' has invalid pinyin token '" + token +
                       "' (expected base+tone-digit, e.g. 'zi4')");
  }
  if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false)) {
    throw lexiconError("'" + word + "' token '" + token + "' parsed but MandarinBopomofoMap can't encode it");
  }
  return *syllable;
}

MandarinCustomLexicon build(const Strings& entries) {
  MandarinCustomLexicon::Entries tokens;
  for (const auto& [word, strings] : entries) {
    if (word.empty()) throw lexiconError("empty word");
    if (strings.empty()) throw lexiconError("'" + word + "' has no tokens");
    std::vector<MandarinCustomLexicon::Token> parsed;
    parsed.reserve(strings.size());
    for (const std::string& token : strings) parsed.push_back(parseToken(token, word));
    tokens.insert_or_assign(word, std::move(parsed));
  }
  return MandarinCustomLexicon(std::move(tokens));
}

}  // namespace

MandarinCustomLexicon::MandarinCustomLexicon() : data_(std::make_shared<const Data>()) {}

const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
  static const MandarinCustomLexicon lexicon;
  return lexicon;
}

MandarinCustomLexicon::MandarinCustomLexicon(Entries entries) {
  auto data = std::make_shared<Data>();
  data->entries.reserve(entries.size());
  for (auto& [word, tokens] : entries) {
    std::string key = normalizeNFC(word);
    data->maxKeyCharCount = std::max(data->maxKeyCharCount, graphemeCount(key));
    data->entries.insert_or_assign(std::move(key), std::move(tokens));
  }
  data_ = std::move(data);
}

MandarinCustomLexicon MandarinCustomLexicon::fromStrings(
    const std::map<std::string, std::vector<std::string>>& entries) {
  return build(Strings(entries.begin(), entries.end()));
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
  Strings entries;
  std::unordered_set<std::string> words;
  std::size_t lineNumber = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    ++lineNumber;
    start = end + 1;
    // Files saved with CR LF line ends read like files with LF alone.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string trimmed(trimSpacesAndTabs(line));
    if (trimmed.empty() || trimmed[0] == '#') continue;
    std::vector<std::string> fields = whitespaceFields(trimmed);
    if (fields.size() < 2) {
      throw lexiconError("line " + std::to_string(lineNumber) + " has no tokens: '" + trimmed + "'");
    }
    std::string word = std::move(fields.front());
    if (!words.insert(normalizeNFC(word)).second) {
      throw lexiconError("duplicate word '" + word + "' on line " + std::to_string(lineNumber));
    }
    fields.erase(fields.begin());
    entries.emplace_back(std::move(word), std::move(fields));
  }
  return build(entries);
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& file) {
  const std::string bytes = platform::sys::readFile(file);
  if (!isValidUtf8(bytes)) throw lexiconError("file is not valid UTF-8 at " + file.string());
  return parse(bytes);
}

MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
  Entries entries = data_->entries;
  for (const auto& [word, tokens] : other.data_->entries) entries.insert_or_assign(word, tokens);
  return MandarinCustomLexicon(std::move(entries));
}

std::optional<MandarinCustomLexicon::Match> MandarinCustomLexicon::longestMatch(
    std::span<const std::string> characters, std::size_t from) const {
  if (data_->entries.empty() || from >= characters.size()) return std::nullopt;
  const std::size_t longest = std::min(characters.size() - from, data_->maxKeyCharCount);
  for (std::size_t length = longest; length >= 1; --length) {
    std::string key;
    for (std::size_t i = 0; i < length; ++i) key += characters[from + i];
    const auto found = data_->entries.find(normalizeNFC(key));
    if (found != data_->entries.end()) return Match{length, &found->second};
  }
  return std::nullopt;
}

bool MandarinCustomLexicon::operator==(const MandarinCustomLexicon& other) const {
  return data_ == other.data_ || data_->entries == other.data_->entries;
}

}  // namespace kestrelvox

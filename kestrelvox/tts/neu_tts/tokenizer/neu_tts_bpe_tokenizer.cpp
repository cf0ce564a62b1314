#include "kestrelvox/tts/neu_tts/tokenizer/neu_tts_bpe_tokenizer.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "kestrelvox/shared/text/unicode_text.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"

namespace kestrelvox {

struct NeuTtsBpeTokenizer::Regex {
  std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

using Json = nlohmann::json;

// The pattern of a "Split" pre-tokenizer given as {"Regex": "..."}.
const std::string* splitRegex(const Json& node) {
  if (!node.is_object()) return nullptr;
  const auto type = node.find("type");
  if (type == node.end() || !type->is_string() || type->get_ref<const std::string&>() != "Split") return nullptr;
  const auto pattern = node.find("pattern");
  if (pattern == node.end() || !pattern->is_object()) return nullptr;
  const auto regex = pattern->find("Regex");
  if (regex == pattern->end() || !regex->is_string()) return nullptr;
  return &regex->get_ref<const std::string&>();
}

std::string splitPattern(const Json& root) {
  const auto preTokenizer = root.find("pre_tokenizer");
  if (preTokenizer == root.end() || !preTokenizer->is_object()) return std::string(NeuTtsBpeTokenizer::defaultPattern);
  if (const std::string* own = splitRegex(*preTokenizer)) return *own;
  const auto list = preTokenizer->find("pretokenizers");
  if (list != preTokenizer->end() && list->is_array()) {
    for (const Json& element : *list) {
      if (const std::string* pattern = splitRegex(element)) return *pattern;
    }
  }
  return std::string(NeuTtsBpeTokenizer::defaultPattern);
}

std::optional<std::int32_t> tokenIdValue(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto id = value.get<std::uint64_t>();
    if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(id);
  }
  const auto id = value.get<std::int64_t>();
  if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(id);
}

}  // namespace

const std::string_view NeuTtsBpeTokenizer::defaultPattern =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|"
    "\\s+(?!\\S)|\\s+";

NeuTtsBpeTokenizer::TokenizerError NeuTtsBpeTokenizer::TokenizerError::malformedTokenizerJson(
    const std::string& detail) {
  return TokenizerError("Malformed tokenizer.json: " + detail, detail);
}

NeuTtsBpeTokenizer::NeuTtsBpeTokenizer(const std::filesystem::path& file) {
  const Json root = platform::sys::parseJson(platform::sys::readFile(file));
  if (!root.is_object()) throw TokenizerError::malformedTokenizerJson("root is not an object");
  const auto model = root.find("model");
  const Json* vocab = nullptr;
  if (model != root.end() && model->is_object()) {
    const auto found = model->find("vocab");
    if (found != model->end() && found->is_object()) vocab = &*found;
  }
  if (vocab == nullptr) throw TokenizerError::malformedTokenizerJson("missing model.vocab");
  vocab_.reserve(vocab->size());
  for (const auto& [piece, value] : vocab->items()) {
    if (const auto id = tokenIdValue(value)) vocab_[piece] = *id;
  }

  const auto merges = model->find("merges");
  if (merges == model->end() || !merges->is_array()) throw TokenizerError::malformedTokenizerJson("missing model.merges");
  mergeRank_.reserve(merges->size());
  std::int64_t rank = 0;
  for (const Json& merge : *merges) {
    if (merge.is_string()) {
      mergeRank_[merge.get<std::string>()] = rank;
    } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
      mergeRank_[merge[0].get<std::string>() + " " + merge[1].get<std::string>()] = rank;
    }
    ++rank;
  }

  const auto added = root.find("added_tokens");
  if (added != root.end() && added->is_array()) {
    for (const Json& token : *added) {
      if (!token.is_object()) continue;
      const auto content = token.find("content");
      const auto id = token.find("id");
      if (content == token.end() || !content->is_string() || id == token.end()) continue;
      if (const auto value = tokenIdValue(*id)) addedTokens_[content->get<std::string>()] = *value;
    }
  }

  std::vector<std::int32_t> ids;
  ids.reserve(vocab_.size() + addedTokens_.size());
  for (const auto& [piece, id] : vocab_) ids.push_back(id);
  for (const auto& [content, id] : addedTokens_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const std::int32_t id : ids) {
    if (!idRuns_.empty() && std::int64_t{id} <= std::int64_t{idRuns_.back().second} + 1) {
      idRuns_.back().second = id;
    } else {
      idRuns_.emplace_back(id, id);
    }
  }

  const std::string pattern = splitPattern(root);
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  splitRegex_ = std::make_unique<Regex>();
  splitRegex_->pattern.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("tokenizer.json pattern does not compile: ") + u_errorName(status) +
                             " at offset " + std::to_string(parseError.offset));
  }

  std::int32_t next = 0x100;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    byteChars_[static_cast<std::size_t>(b)] =
        utf8FromScalars(std::u32string(1, static_cast<char32_t>(printable ? b : next++)));
  }
}

NeuTtsBpeTokenizer::~NeuTtsBpeTokenizer() = default;

std::optional<std::int32_t> NeuTtsBpeTokenizer::tokenId(std::string_view text) const {
  const std::string key(text);
  if (const auto added = addedTokens_.find(key); added != addedTokens_.end()) return added->second;
  if (const auto entry = vocab_.find(key); entry != vocab_.end()) return entry->second;
  return std::nullopt;
}

bool NeuTtsBpeTokenizer::holdsId(std::int32_t id) const {
  // The last run that starts at or before `id`.
  const auto after = std::upper_bound(idRuns_.begin(), idRuns_.end(), id,
                                      [](std::int32_t value, const auto& run) { return value < run.first; });
  return after != idRuns_.begin() && id <= std::prev(after)->second;
}

std::vector<std::string> NeuTtsBpeTokenizer::merged(std::vector<std::string> symbols) const {
  std::string key;
  while (symbols.size() >= 2) {
    std::size_t best = 0;
    std::int64_t bestRank = std::numeric_limits<std::int64_t>::max();
    bool found = false;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      key.assign(symbols[i]).append(1, ' ').append(symbols[i + 1]);
      const auto rank = mergeRank_.find(key);
      if (rank != mergeRank_.end() && (!found || rank->second < bestRank)) {
        best = i;
        bestRank = rank->second;
        found = true;
      }
    }
    if (!found) break;
    symbols[best] += symbols[best + 1];
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  return symbols;
}

std::vector<std::string> NeuTtsBpeTokenizer::pieces(std::string_view text) const {
  std::vector<std::string> result;
  const icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(splitRegex_->pattern->matcher(unicode, status));
  if (U_FAILURE(status)) return result;
  std::string match;
  while (matcher->find(status) && U_SUCCESS(status)) {
    match.clear();
    matcher->group(status).toUTF8String(match);
    std::vector<std::string> symbols;
    symbols.reserve(match.size());
    for (const char byte : match) symbols.push_back(byteChars_[static_cast<unsigned char>(byte)]);
    for (std::string& piece : merged(std::move(symbols))) result.push_back(std::move(piece));
  }
  return result;
}

std::vector<std::int32_t> NeuTtsBpeTokenizer::encode(std::string_view text) const {
  std::vector<std::int32_t> ids;
  for (const std::string& piece : pieces(text)) {
    if (const auto entry = vocab_.find(piece); entry != vocab_.end()) ids.push_back(entry->second);
  }
  return ids;
}

}  // namespace kestrelvox

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/bpe_tokenizer.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "kestrelvox/shared/text/unicode_text.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"

namespace kestrelvox {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kWordBoundary = "\u2581";

// A JSON integer that fits 64 signed bits; floats and Booleans are not.
std::optional<std::int64_t> integerValue(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(unsignedValue);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// "left right": leading spaces passed over, the left piece up to the next
// space, the right piece everything after that one space. Nothing when no
// space follows the left piece or nothing follows that space.
std::optional<std::pair<std::string, std::string>> mergePair(std::string_view text) {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t space = text.find(' ', start);
  if (space == std::string_view::npos || space + 1 >= text.size()) return std::nullopt;
  return std::pair{std::string(text.substr(start, space - start)), std::string(text.substr(space + 1))};
}

// Lower-cased (root locale), then NFKC: a character without a lower-case form
// of its own whose compatibility form is a capital stays a capital.
std::string lowercasedCompatibilityForm(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  std::string out;
  if (U_SUCCESS(status)) {
    const icu::UnicodeString normalized = nfkc->normalize(unicode, status);
    if (U_SUCCESS(status)) {
      normalized.toUTF8String(out);
      return out;
    }
  }
  unicode.toUTF8String(out);
  return out;
}

}  // namespace

BpeTokenizer::Error::Error(Kind kind, std::string detail, const std::string& description)
    : std::runtime_error(description), kind_(kind), detail_(std::move(detail)) {}

BpeTokenizer::Error BpeTokenizer::Error::fileNotFound(const fs::path& file) {
  return Error(Kind::fileNotFound, file.string(), "tokenizer.json not found at " + file.string());
}

BpeTokenizer::Error BpeTokenizer::Error::invalidJSON(std::string message) {
  const std::string description = "Invalid JSON: " + message;
  return Error(Kind::invalidJSON, std::move(message), description);
}

BpeTokenizer::Error BpeTokenizer::Error::missingField(std::string path) {
  const std::string description = "Missing required field: " + path;
  return Error(Kind::missingField, std::move(path), description);
}

BpeTokenizer::Error BpeTokenizer::Error::unsupportedTokenizerType(std::string type) {
  const std::string description = "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported.";
  return Error(Kind::unsupportedTokenizerType, std::move(type), description);
}

BpeTokenizer BpeTokenizer::load(const fs::path& folder) {
  const fs::path file = folder / "tokenizer.json";
  std::error_code existsError;
  if (!fs::exists(file, existsError)) throw Error::fileNotFound(file);
  const nlohmann::json document = platform::sys::parseJson(platform::sys::readFile(file));

  if (!document.is_object()) throw Error::invalidJSON("Root is not a dictionary");
  const auto model = document.find("model");
  if (model == document.end() || !model->is_object()) throw Error::missingField("model");
  const auto type = model->find("type");
  if (type == model->end() || !type->is_string()) throw Error::missingField("model.type");
  if (type->get_ref<const std::string&>() != "BPE") throw Error::unsupportedTokenizerType(type->get<std::string>());

  BpeTokenizer tokenizer;
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) throw Error::missingField("model.vocab");
  tokenizer.vocab_.reserve(vocab->size());
  for (const auto& [piece, value] : vocab->items()) {
    const auto id = integerValue(value);
    if (!id) throw Error::missingField("model.vocab");
    tokenizer.vocab_.insert_or_assign(piece, *id);
  }

  const auto merges = model->find("merges");
  if (merges == model->end() || !merges->is_array()) throw Error::missingField("model.merges");
  for (const auto& merge : *merges) {
    if (!merge.is_string()) throw Error::missingField("model.merges");
  }
  tokenizer.merges_.reserve(merges->size());
  tokenizer.mergeRanks_.reserve(merges->size());
  for (const auto& merge : *merges) {
    auto pair = mergePair(merge.get_ref<const std::string&>());
    if (!pair) continue;
    // Only the first of duplicate pairs can ever be chosen.
    tokenizer.mergeRanks_.try_emplace(pair->first + ' ' + pair->second,
                                      static_cast<std::int64_t>(tokenizer.merges_.size()));
    tokenizer.merges_.push_back(std::move(*pair));
  }

  const auto added = document.find("added_tokens");
  if (added != document.end() && added->is_array()) {
    bool allObjects = true;
    for (const auto& entry : *added) allObjects = allObjects && entry.is_object();
    if (allObjects) {
      for (const auto& entry : *added) {
        const auto content = entry.find("content");
        const auto id = entry.find("id");
        if (content == entry.end() || !content->is_string() || id == entry.end()) continue;
        const auto idValue = integerValue(*id);
        if (!idValue) continue;
        tokenizer.addedTokens_.insert_or_assign(content->get<std::string>(), *idValue);
      }
    }
  }
  return tokenizer;
}

std::int64_t BpeTokenizer::rank(const std::string& left, const std::string& right, std::string& scratch) const {
  scratch.assign(left);
  scratch += ' ';
  scratch += right;
  const auto found = mergeRanks_.find(scratch);
  return found == mergeRanks_.end() ? -1 : found->second;
}

std::int64_t BpeTokenizer::idOf(const std::string& piece) const {
  if (const auto found = addedTokens_.find(piece); found != addedTokens_.end()) return found->second;
  if (const auto found = vocab_.find(piece); found != vocab_.end()) return found->second;
  static const std::string unknown = "<unk>";
  if (const auto found = addedTokens_.find(unknown); found != addedTokens_.end()) return found->second;
  if (const auto found = vocab_.find(unknown); found != vocab_.end()) return found->second;
  return 0;
}

std::vector<std::int64_t> BpeTokenizer::encode(std::string_view text, bool /*addSpecialTokens*/,
                                               bool prependWordBoundary) const {
  const std::string normalized = lowercasedCompatibilityForm(text);
  std::string marked;
  marked.reserve(normalized.size() + kWordBoundary.size());
  if (prependWordBoundary) marked += kWordBoundary;
  for (const char c : normalized) {
    if (c == ' ') {
      marked += kWordBoundary;
    } else {
      marked += c;
    }
  }

  std::vector<std::string> pieces = graphemeClusters(marked);
  std::vector<std::string> merged;
  std::string scratch;
  while (pieces.size() >= 2) {
    std::int64_t best = -1;
    std::size_t bestAt = 0;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      const std::int64_t r = rank(pieces[i], pieces[i + 1], scratch);
      if (r >= 0 && (best < 0 || r < best)) {
        best = r;
        bestAt = i;
      }
    }
    if (best < 0) break;
    const std::string left = pieces[bestAt];
    const std::string right = pieces[bestAt + 1];
    merged.clear();
    merged.reserve(pieces.size());
    for (std::size_t i = 0; i < pieces.size();) {
      if (i + 1 < pieces.size() && pieces[i] == left && pieces[i + 1] == right) {
        merged.push_back(pieces[i] + pieces[i + 1]);
        i += 2;
      } else {
        merged.push_back(std::move(pieces[i]));
        i += 1;
      }
    }
    pieces.swap(merged);
  }

  std::vector<std::int64_t> ids;
  ids.reserve(pieces.size());
  for (const std::string& piece : pieces) ids.push_back(idOf(piece));
  return ids;
}

}  // namespace kestrelvox

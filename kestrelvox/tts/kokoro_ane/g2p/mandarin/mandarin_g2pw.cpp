#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_g2pw.h"

#include <algorithm>
#include <limits>
#include <set>

#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_text.h"
#include "kestrelvox/tts/shared/tts_arrays.h"
#include "platform/ml/feature_provider.h"
#include "platform/sys/files.h"

namespace kestrelvox {

namespace pml = platform::ml;

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::missingSpecialToken(const std::string& token) {
  return LoadError(Kind::missingSpecialToken, "BERT vocab is missing required special token '" + token + "'");
}

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::emptyVocab(const std::filesystem::path& file) {
  return LoadError(Kind::emptyVocab, "BERT vocab at " + file.string() + " is empty");
}

MandarinBertTokenizer::MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocab) {
  vocab_.reserve(vocab.size());
  for (auto& [token, id] : vocab) vocab_.insert_or_assign(normalizeNFC(token), id);
  const auto special = [&](const char* token) {
    const auto found = vocab_.find(token);
    if (found == vocab_.end()) throw LoadError::missingSpecialToken(token);
    return found->second;
  };
  clsId_ = special("[CLS]");
  sepId_ = special("[SEP]");
  padId_ = special("[PAD]");
  unkId_ = special("[UNK]");
}

MandarinBertTokenizer MandarinBertTokenizer::parse(std::string_view text, const std::filesystem::path& file) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The line after a final line feed.
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  if (lines.empty()) throw LoadError::emptyVocab(file);
  std::unordered_map<std::string, std::int32_t> vocab;
  vocab.reserve(lines.size());
  for (std::size_t id = 0; id < lines.size(); ++id) {
    std::string_view line = lines[id];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    vocab.insert_or_assign(std::string(line), static_cast<std::int32_t>(id));
  }
  return MandarinBertTokenizer(std::move(vocab));
}

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& vocabFile) {
  return parse(platform::sys::readFile(vocabFile), vocabFile);
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(std::span<const std::string> characters,
                                                             int maxLength) const {
  const std::size_t length = static_cast<std::size_t>(std::max(maxLength, 2));
  const std::size_t kept = std::min(characters.size(), length - 2);
  Encoded encoded;
  encoded.inputIds.reserve(length);
  encoded.inputIds.push_back(clsId_);
  encoded.tokenPositionForChar.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    encoded.tokenPositionForChar.push_back(static_cast<int>(encoded.inputIds.size()));
    const auto found = vocab_.find(mandarin_text::nfcCharacter(characters[i]));
    encoded.inputIds.push_back(found == vocab_.end() ? unkId_ : found->second);
  }
  encoded.inputIds.push_back(sepId_);
  encoded.attentionMask.assign(encoded.inputIds.size(), 1);
  encoded.inputIds.resize(length, padId_);
  encoded.attentionMask.resize(length, 0);
  encoded.tokenTypeIds.assign(length, 0);
  return encoded;
}

MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> readings;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    const std::string line(trimSpacesAndTabs(raw));
    if (line.empty() || line[0] == '#') continue;
    const std::size_t separator = line.find_first_of("\t ");
    if (separator == std::string::npos) {
      throw LoadError("expected '<hanzi><sep><bopomofo>', got '" + line + "'");
    }
    const std::string field = line.substr(0, separator);
    if (graphemeCount(field) != 1) throw LoadError("expected single hanzi in column 1, got '" + field + "'");
    std::string reading(trimSpacesAndTabs(std::string_view(line).substr(separator + 1)));
    if (reading.empty()) throw LoadError("empty bopomofo for '" + field + "'");
    readings.emplace_back(mandarin_text::nfcCharacter(field), std::move(reading));
  }

  std::set<std::string> distinct;
  for (const auto& [character, reading] : readings) distinct.insert(reading);
  // Byte order of UTF-8 is the order of the scalars.
  labels_.assign(distinct.begin(), distinct.end());
  std::unordered_map<std::string, int> labelIndex;
  for (std::size_t i = 0; i < labels_.size(); ++i) labelIndex.emplace(labels_[i], static_cast<int>(i));
  for (const auto& [character, reading] : readings) {
    if (charIndex_.emplace(character, static_cast<int>(chars_.size())).second) chars_.push_back(character);
    std::vector<int>& candidates = candidatesByChar_[character];
    const int label = labelIndex.at(reading);
    if (std::find(candidates.begin(), candidates.end(), label) == candidates.end()) candidates.push_back(label);
  }
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& file) {
  const std::string text = platform::sys::readFile(file);
  if (!isValidUtf8(text)) throw LoadError("not valid UTF-8 at " + file.string());
  return MandarinPolyphoneCatalog(text);
}

const std::vector<int>* MandarinPolyphoneCatalog::candidates(std::string_view character) const {
  const auto found = candidatesByChar_.find(mandarin_text::nfcCharacter(character));
  return found == candidatesByChar_.end() ? nullptr : &found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(int label) const {
  if (label < 0 || static_cast<std::size_t>(label) >= labels_.size()) return std::nullopt;
  return labels_[static_cast<std::size_t>(label)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(int label) const {
  const std::optional<std::string> reading = bopomofo(label);
  if (!reading) return std::nullopt;
  return toneDigitForm(*reading);
}

std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view reading) {
  if (reading.empty()) return "";
  static constexpr std::pair<std::string_view, char> marks[] = {
      {"\xCB\x8A", '2'}, {"\xCB\x87", '3'}, {"\xCB\x8B", '4'}, {"\xCB\x99", '5'}};  // ˊ ˇ ˋ ˙
  for (const auto& [mark, digit] : marks) {
    if (reading.size() >= mark.size() && reading.substr(reading.size() - mark.size()) == mark) {
      return std::string(reading.substr(0, reading.size() - mark.size())) + digit;
    }
  }
  return std::string(reading) + "1";
}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::missingOutput(const std::string& name) {
  return InferenceError(Kind::missingOutput, "g2pW model output '" + name + "' is missing");
}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::shapeMismatch(const std::string& detail) {
  return InferenceError(Kind::shapeMismatch, "g2pW shape mismatch: " + detail);
}

MandarinG2pwModel::MandarinG2pwModel(pml::Model model, MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, int maxLength)
    : model_(std::move(model)),
      tokenizer_(std::move(tokenizer)),
      catalog_(std::move(catalog)),
      maxLength_(std::max(maxLength, 2)) {}

namespace {

pml::MultiArray int32Input(const pml::Shape& shape, std::span<const std::int32_t> values) {
  std::int64_t product = 1;
  for (std::int64_t size : shape) product *= size;
  if (product != static_cast<std::int64_t>(values.size())) {
    throw MandarinG2pwModel::InferenceError::shapeMismatch("expected " + std::to_string(product) +
                                                           " elements for shape " + pml::formatShape(shape) +
                                                           ", got " + std::to_string(values.size()));
  }
  return TtsArrays::makeInt32(shape, values);
}

}  // namespace

std::map<int, std::string> MandarinG2pwModel::disambiguate(std::span<const std::string> characters,
                                                           std::span<const int> targets, std::stop_token stop) {
  std::map<int, std::string> chosen;
  if (targets.empty()) return chosen;
  std::lock_guard lock(mutex_);
  const MandarinBertTokenizer::Encoded encoded = tokenizer_.encode(characters, maxLength_);
  const pml::Shape shape{1, static_cast<std::int64_t>(encoded.inputIds.size())};
  const std::int32_t zero = 0;
  pml::DictionaryFeatureProvider inputs{
      {"input_ids", int32Input(shape, encoded.inputIds)},
      {"attention_mask", int32Input(shape, encoded.attentionMask)},
      {"token_type_ids", int32Input(shape, encoded.tokenTypeIds)},
  };
  // Only the target position changes from one run to the next.
  const pml::MultiArray targetPosition = int32Input({1}, std::span<const std::int32_t>(&zero, 1));
  inputs.set("target_position", targetPosition);

  const std::size_t kept = encoded.tokenPositionForChar.size();
  for (int target : targets) {
    if (target < 0 || static_cast<std::size_t>(target) >= characters.size() ||
        static_cast<std::size_t>(target) >= kept) {
      continue;
    }
    const std::vector<int>* candidates = catalog_.candidates(characters[static_cast<std::size_t>(target)]);
    if (candidates == nullptr || candidates->empty()) continue;

    targetPosition.setValue(0, encoded.tokenPositionForChar[static_cast<std::size_t>(target)]);
    const pml::DictionaryFeatureProvider outputs = model_.prediction(inputs, {}, stop);
    const pml::MultiArray logits = outputs.multiArray("logits");
    if (!logits) throw InferenceError::missingOutput("logits");
    // By logical index, whatever the element type and strides.
    const std::vector<float> scores = logits.toFloatVector();

    int choice = candidates->front();
    float best = -std::numeric_limits<float>::infinity();
    for (int label : *candidates) {
      if (label < 0 || static_cast<std::size_t>(label) >= scores.size()) continue;
      if (scores[static_cast<std::size_t>(label)] > best) {
        best = scores[static_cast<std::size_t>(label)];
        choice = label;
      }
    }
    if (const std::optional<std::string> reading = catalog_.bopomofo(choice)) chosen.emplace(target, *reading);
  }
  return chosen;
}

}  // namespace kestrelvox

#include "kestrelvox/tts/neu_tts/neu_tts_prompt.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "kestrelvox/shared/base/json_values.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/neu_tts/neu_tts_constants.h"
#include "platform/sys/json_text.h"

namespace kestrelvox::NeuTtsPrompt {

namespace {

using Json = nlohmann::json;

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Curly quotes become straight ones, then compatibility composition.
std::string normalized(std::string_view text) {
  static constexpr std::pair<std::string_view, char> quotes[] = {
      {"\u2018", '\''}, {"\u2019", '\''}, {"\u201C", '"'}, {"\u201D", '"'}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto quote = std::find_if(std::begin(quotes), std::end(quotes),
                                    [&](const auto& entry) { return text.substr(at).starts_with(entry.first); });
    if (quote != std::end(quotes)) {
      out += quote->second;
      at += quote->first.size();
    } else {
      out += text[at++];
    }
  }
  return normalizeNFKC(out);
}

std::string emotionTag(std::string_view emotion) { return "<|" + uppercased(emotion) + "|>"; }

}  // namespace

PromptError PromptError::unknownSpeaker(const std::string& speaker, const std::vector<std::string>& available) {
  PromptError error(Kind::unknownSpeaker, "Unknown speaker '" + speaker + "'. Available: " + joined(available));
  error.name_ = speaker;
  return error;
}

PromptError PromptError::unknownEmotion(const std::string& emotion) {
  std::vector<std::string> names(NeuTtsConstants::emotions.begin(), NeuTtsConstants::emotions.end());
  PromptError error(Kind::unknownEmotion, "Unknown emotion '" + emotion + "'. Available: " + joined(names));
  error.name_ = emotion;
  return error;
}

PromptError PromptError::missingSpecialToken(const std::string& name) {
  PromptError error(Kind::missingSpecialToken, "Special token " + name + " missing from tokenizer vocabulary");
  error.name_ = name;
  return error;
}

PromptError PromptError::promptTooLong(std::int64_t length, std::int64_t limit) {
  PromptError error(Kind::promptTooLong, "Prompt is " + std::to_string(length) + " tokens; prefill window is " +
                                             std::to_string(limit) + ". Use shorter text.");
  error.length_ = length;
  error.limit_ = limit;
  return error;
}

PromptError PromptError::speechTokenOutOfRange(std::int64_t code, std::int64_t id) {
  PromptError error(Kind::speechTokenOutOfRange, "Speech code " + std::to_string(code) + " gives token id " +
                                                     std::to_string(id) + ", outside the vocabulary");
  error.length_ = code;
  error.limit_ = id;
  return error;
}

SpeakerReference decodeReference(std::string_view json) {
  const Json root = platform::sys::parseJson(json);
  const Json& codes = json_values::field(root, "codes");
  if (!codes.is_array()) json_values::failType(codes, "array", "codes");
  SpeakerReference reference;
  reference.codes.reserve(codes.size());
  for (const Json& code : codes) {
    const std::int64_t value = json_values::asInt64(code, "codes");
    // A code outside the codebook would become an id outside the speech
    // tokens and reach the model as some other token.
    if (value < 0 || value >= NeuTtsConstants::codebookSize) {
      throw Json::out_of_range::create(406, "code " + std::to_string(value) + " is outside 0...65535", &code);
    }
    reference.codes.push_back(static_cast<std::int32_t>(value));
  }
  reference.text = json_values::asString(json_values::field(root, "text"), "text");
  return reference;
}

std::string encodeReference(const SpeakerReference& reference) {
  Json root = Json::object();
  root["codes"] = reference.codes;
  root["text"] = reference.text;
  // nlohmann orders keys alphabetically, so "codes" comes first.
  return platform::sys::dumpJson(root);
}

std::int32_t specialTokenId(const NeuTtsBpeTokenizer& tokenizer, const std::string& name) {
  const auto id = tokenizer.tokenId(name);
  if (!id) throw PromptError::missingSpecialToken(name);
  return *id;
}

std::vector<std::int32_t> buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text,
                                   const SpeakerReference& reference, std::string_view emotion) {
  const auto& emotions = NeuTtsConstants::emotions;
  if (std::find(emotions.begin(), emotions.end(), emotion) == emotions.end()) {
    throw PromptError::unknownEmotion(std::string(emotion));
  }
  const std::string referenceText = normalized(reference.text);
  const std::string newText = normalized(text);
  std::vector<std::int32_t> textIds;
  if (emotion == NeuTtsConstants::defaultEmotion) {
    textIds = tokenizer.encode(referenceText + " " + newText);
  } else {
    const std::int32_t tag = specialTokenId(tokenizer, emotionTag(emotion));
    textIds = tokenizer.encode(referenceText);
    textIds.push_back(tag);
    const std::vector<std::int32_t> after = tokenizer.encode(newText);
    textIds.insert(textIds.end(), after.begin(), after.end());
  }
  const std::int32_t speech0 = specialTokenId(tokenizer, "<|speech_0|>");
  const std::int32_t textStart = specialTokenId(tokenizer, "<|TEXT_PROMPT_START|>");
  const std::int32_t textEnd = specialTokenId(tokenizer, "<|TEXT_PROMPT_END|>");
  const std::int32_t speechStart = specialTokenId(tokenizer, "<|SPEECH_GENERATION_START|>");

  std::vector<std::int32_t> ids;
  ids.reserve(textIds.size() + reference.codes.size() + 3);
  ids.push_back(textStart);
  ids.insert(ids.end(), textIds.begin(), textIds.end());
  ids.push_back(textEnd);
  ids.push_back(speechStart);
  // A tokenizer file may put "<|speech_0|>" anywhere: the sum is taken in 64
  // bits. A code outside the codebook would name some other token, an id past
  // 32 bits would wrap around to another, and an id the tokenizer does not
  // hold is no token the model was trained on: all are refused.
  for (const std::int32_t code : reference.codes) {
    const std::int64_t id = std::int64_t{speech0} + code;
    if (code < 0 || code >= NeuTtsConstants::codebookSize || id > std::numeric_limits<std::int32_t>::max() ||
        !tokenizer.holdsId(static_cast<std::int32_t>(id))) {
      throw PromptError::speechTokenOutOfRange(code, id);
    }
    ids.push_back(static_cast<std::int32_t>(id));
  }
  if (ids.size() > static_cast<std::size_t>(NeuTtsConstants::prefillLength)) {
    throw PromptError::promptTooLong(static_cast<std::int64_t>(ids.size()), NeuTtsConstants::prefillLength);
  }
  return ids;
}

std::vector<std::int32_t> extractCodes(const NeuTtsBpeTokenizer& tokenizer, const std::vector<std::int32_t>& ids) {
  const std::int64_t speech0 = specialTokenId(tokenizer, "<|speech_0|>");
  std::vector<std::int32_t> codes;
  codes.reserve(ids.size());
  for (const std::int32_t id : ids) {
    const std::int64_t code = std::int64_t{id} - speech0;
    if (code >= 0 && code < NeuTtsConstants::codebookSize) codes.push_back(static_cast<std::int32_t>(code));
  }
  return codes;
}

}  // namespace kestrelvox::NeuTtsPrompt

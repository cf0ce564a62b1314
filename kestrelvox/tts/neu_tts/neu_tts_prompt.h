#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/tts/neu_tts/tokenizer/neu_tts_bpe_tokenizer.h"

// The token ids the NeuTTS language model continues (a preset speaker's
// reference transcript and codec codes, the new text, an emotion tag), and
// the codec codes of the tokens it generates.
namespace kestrelvox::NeuTtsPrompt {

class PromptError : public std::runtime_error {
 public:
  enum class Kind { unknownSpeaker, unknownEmotion, missingSpecialToken, promptTooLong, speechTokenOutOfRange };

  // "Unknown speaker '<speaker>'. Available: <available joined by ", ">"
  static PromptError unknownSpeaker(const std::string& speaker, const std::vector<std::string>& available);
  // "Unknown emotion '<emotion>'. Available: angry, disgusted, ..."
  static PromptError unknownEmotion(const std::string& emotion);
  // "Special token <name> missing from tokenizer vocabulary"
  static PromptError missingSpecialToken(const std::string& name);
  // "Prompt is <length> tokens; prefill window is <limit>. Use shorter text."
  static PromptError promptTooLong(std::int64_t length, std::int64_t limit);
  // "Speech code <code> gives token id <id>, outside the vocabulary": <id> is
  // the id of "<|speech_0|>" plus <code>, and the code lies outside
  // 0 ... 65535, the id past the largest 32-bit id, or no token of the
  // tokenizer has the id. length() is the code, limit() the id.
  static PromptError speechTokenOutOfRange(std::int64_t code, std::int64_t id);

  Kind kind() const { return kind_; }
  // The speaker, emotion or token name.
  const std::string& name() const { return name_; }
  std::int64_t length() const { return length_; }
  std::int64_t limit() const { return limit_; }

 private:
  PromptError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
  std::string name_;
  std::int64_t length_ = 0;
  std::int64_t limit_ = 0;
};

// A preset speaker's reference: the codec codes of a short recording and
// what is said in it.
struct SpeakerReference {
  std::vector<std::int32_t> codes;
  std::string text;
  bool operator==(const SpeakerReference&) const = default;
};

// Decodes a reference file's JSON ("codes" and "text" required, other keys
// ignored). Throws nlohmann's errors: parse_error for text that is not JSON,
// type_error or out_of_range for a missing or mistyped key, and out_of_range
// naming the value for a code outside 0 ... 65535.
SpeakerReference decodeReference(std::string_view json);
// {"codes": [...], "text": "..."}.
std::string encodeReference(const SpeakerReference& reference);

// The prompt: text start, the text ids, text end, speech start, the
// reference's speech tokens. Throws PromptError (unknownEmotion,
// missingSpecialToken, speechTokenOutOfRange, promptTooLong over 768 ids),
// checked in that order.
std::vector<std::int32_t> buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text,
                                   const SpeakerReference& reference, std::string_view emotion);
// The codes of the speech tokens among `ids`, in order; other ids dropped.
// Throws PromptError::missingSpecialToken without "<|speech_0|>".
std::vector<std::int32_t> extractCodes(const NeuTtsBpeTokenizer& tokenizer, const std::vector<std::int32_t>& ids);

// The id of a special token, or PromptError::missingSpecialToken.
std::int32_t specialTokenId(const NeuTtsBpeTokenizer& tokenizer, const std::string& name);

}  // namespace kestrelvox::NeuTtsPrompt

#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_support/ml/programmatic_model.h"

// Synthetic grapheme-to-phoneme models for tests, with the real feature
// names. The encoders carry each input id in channel 0 of their hidden
// states; the decoders read the ids back, pick the script set for them and
// answer logits one-hot (1 among 0s) at the last position on the script's
// next id, or on the end id when the script is spent. Scripts of ids nobody
// set are empty (the end comes first).
namespace test_support {
class FixtureHub;
}

namespace test_support::g2p {

// How the decoders end.
enum class Ending {
  normal,  // the end id after the script
  never,   // the script over and over (the first phoneme id when it is empty)
  first,   // the end id at once
};

// Shared by both kits: scripts and knobs, thread-safe.
class ScriptedDecoding {
 public:
  void setScript(std::vector<std::int32_t> inputIds, std::vector<std::int32_t> outputIds);
  void setEnding(Ending ending);
  // The chosen id's score repeats at the next higher id (the lower must win).
  void setTie(bool tie);
  // The decoder answers zero logits of this shape instead.
  void setLogitsShape(std::optional<platform::ml::Shape> shape);

  // Logits [1, positions, vocabulary] for one step.
  platform::ml::MultiArray logits(const std::vector<std::int32_t>& inputIds, std::int64_t positions,
                                  std::int64_t vocabulary, std::int32_t endId, std::int32_t fallbackId) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::vector<std::int32_t>, std::vector<std::int32_t>> scripts_;
  Ending ending_ = Ending::normal;
  bool tie_ = false;
  std::optional<platform::ml::Shape> logitsShape_;
};

// The English model: "input_ids" [1, n + 2] → "encoder_hidden_states"
// [1, n + 2, 4]; "decoder_input_ids", "encoder_hidden_states",
// "position_ids", "causal_mask" → "logits" [1, m, 64].
class SyntheticG2P {
 public:
  // The default vocabulary: "a"…"z" are 101…126, "A"…"Z" 201…226, a
  // two-character member "ab" is 99; ids 0…3 are named "<pad>", "<s>",
  // "</s>", "<unk>"; ids 4…13 are the phonemes in `phonemes()`.
  static const std::vector<std::string>& phonemes();
  static std::string defaultVocabularyJson();
  static constexpr std::int64_t vocabularySize = 64;

  SyntheticG2P();
  ~SyntheticG2P();
  SyntheticG2P(const SyntheticG2P&) = delete;
  SyntheticG2P& operator=(const SyntheticG2P&) = delete;

  // The script of a word spelled with the default vocabulary (bos 1, eos 2,
  // letters only).
  void setScript(const std::string& word, std::vector<std::int32_t> outputIds);
  ScriptedDecoding& decoding() { return *decoding_; }
  // The end id the decoder chooses (2 by default).
  void setEndId(std::int32_t id);

  test_support::ml::ProgrammaticModel& encoderProgram() const { return *encoder_; }
  test_support::ml::ProgrammaticModel& decoderProgram() const { return *decoder_; }

  // Writes the vocabulary file (the default one unless given) and both
  // bundles into `kokoroFolder`.
  void install(const std::filesystem::path& kokoroFolder,
               const std::optional<std::string>& vocabularyJson = std::nullopt) const;
  // Only the bundles, or only one of them.
  void installEncoder(const std::filesystem::path& kokoroFolder) const;
  void installDecoder(const std::filesystem::path& kokoroFolder) const;

 private:
  std::string prefix_;
  std::shared_ptr<ScriptedDecoding> decoding_ = std::make_shared<ScriptedDecoding>();
  std::shared_ptr<std::int32_t> endId_ = std::make_shared<std::int32_t>(2);
  std::shared_ptr<test_support::ml::ProgrammaticModel> encoder_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> decoder_;
};

// The multilingual model: "input_ids", "attention_mask" [1, t] →
// "last_hidden_state" [1, t, 4]; "decoder_input_ids", "encoder_hidden_states",
// "encoder_attention_mask" → "logits" [1, m, 384]. Scripts are keyed by the
// text the encoder saw (prefix and word).
class SyntheticMultilingualG2P {
 public:
  static constexpr std::int64_t vocabularySize = 384;

  SyntheticMultilingualG2P();
  ~SyntheticMultilingualG2P();
  SyntheticMultilingualG2P(const SyntheticMultilingualG2P&) = delete;
  SyntheticMultilingualG2P& operator=(const SyntheticMultilingualG2P&) = delete;

  // The decoder chooses these ids for `text`, then the end id 1.
  void setScript(const std::string& text, std::vector<std::int32_t> outputIds);
  // The decoder spells `phonemes` byte by byte (each byte + 3) for `text`.
  void setOutput(const std::string& text, const std::string& phonemes);
  ScriptedDecoding& decoding() { return *decoding_; }

  test_support::ml::ProgrammaticModel& encoderProgram() const { return *encoder_; }
  test_support::ml::ProgrammaticModel& decoderProgram() const { return *decoder_; }

  void install(const std::filesystem::path& kokoroFolder) const;

 private:
  std::string prefix_;
  std::shared_ptr<ScriptedDecoding> decoding_ = std::make_shared<ScriptedDecoding>();
  std::shared_ptr<test_support::ml::ProgrammaticModel> encoder_;
  std::shared_ptr<test_support::ml::ProgrammaticModel> decoder_;
};

// The Kokoro model folder under the synthesizers' cache root (created).
std::filesystem::path kokoroFolder();

// Serves the kit's vocabulary file and both bundles, and `lexiconJson` as
// "us_lexicon_cache.json" when given, as the Kokoro repository on `hub`.
void serveKokoro(test_support::FixtureHub& hub, const SyntheticG2P& kit,
                 const std::optional<std::string>& lexiconJson);

// The sentence the synthesizers' end-to-end tests speak, "Hello, world!
// Zork?", and its phonemes as the front end reads them once
// serveSentenceReadings has served the readings: "hello" and "world" from
// the lexicon, "Zork" through the kit's model (ids 4 and 5, "hə").
inline constexpr const char* kSentence = "Hello, world! Zork?";
inline constexpr const char* kSentencePhonemes = "h\u0259lo\u028A , w\u025C\u0279ld ! h\u0259 ?";
void serveSentenceReadings(test_support::FixtureHub& hub, SyntheticG2P& kit);

}  // namespace test_support::g2p

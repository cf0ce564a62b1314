#pragma once

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrelvox/tts/kokoro_ane/kokoro_ane_types.h"

namespace kestrelvox {

// Every failure of the Kokoro engine, its Mandarin front end included.
// what() is the description; every one begins with "KokoroAne".
class KokoroAneError : public std::runtime_error {
 public:
  enum class Kind {
    modelNotLoaded,
    downloadFailed,
    vocabMissing,
    vocabParseFailed,
    voicePackMissing,
    voiceNotFound,
    invalidVoicePack,
    phonemeSequenceTooLong,
    inputProcessingFailed,
    acousticFramesExceedCap,
    predictionFailed,
    unexpectedOutputShape,
    nonFiniteModelOutput,
    audioConversionFailed,
  };

  static KokoroAneError modelNotLoaded(const std::string& name);
  static KokoroAneError downloadFailed(const std::string& message);
  static KokoroAneError vocabMissing(const std::filesystem::path& path);
  static KokoroAneError vocabParseFailed(const std::filesystem::path& path, const std::string& message);
  static KokoroAneError voicePackMissing(const std::filesystem::path& path);
  static KokoroAneError voiceNotFound(const std::string& voice, KokoroAneVariant variant,
                                      std::vector<std::string> available);
  static KokoroAneError invalidVoicePack(const std::string& message);
  static KokoroAneError phonemeSequenceTooLong(int count);
  static KokoroAneError inputProcessingFailed(const std::string& message);
  static KokoroAneError acousticFramesExceedCap(long long have, long long cap);
  // Keeps the underlying error; the description carries its what().
  static KokoroAneError predictionFailed(const std::string& stage, std::exception_ptr underlying);
  static KokoroAneError unexpectedOutputShape(const std::string& stage, const std::string& expected,
                                              const std::string& got);
  static KokoroAneError nonFiniteModelOutput(const std::string& stage, const std::string& output);
  static KokoroAneError audioConversionFailed(const std::string& message);

  Kind kind() const { return kind_; }
  // The name, message, voice or stage text.
  const std::string& text() const { return text_; }
  const std::filesystem::path& path() const { return path_; }
  // The expected shape, or the output name of nonFiniteModelOutput.
  const std::string& expected() const { return expected_; }
  const std::string& got() const { return got_; }
  KokoroAneVariant variant() const { return variant_; }
  const std::vector<std::string>& available() const { return available_; }
  // The phoneme count, or the frames had.
  long long count() const { return count_; }
  long long cap() const { return cap_; }
  const std::exception_ptr& underlying() const { return underlying_; }

 private:
  KokoroAneError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::filesystem::path path_;
  std::string expected_, got_;
  KokoroAneVariant variant_ = KokoroAneVariant::english;
  std::vector<std::string> available_;
  long long count_ = 0;
  long long cap_ = 0;
  std::exception_ptr underlying_;
};

}  // namespace kestrelvox

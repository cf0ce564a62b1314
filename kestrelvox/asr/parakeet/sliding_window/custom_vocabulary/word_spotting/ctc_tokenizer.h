#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/bpe_tokenizer.h"

namespace kestrelvox {

// Turns words into the token ids of the auxiliary CTC model, so that the
// keyword spotter can search the model's output for them: the BPE tokenizer
// of the "tokenizer.json" in the model's folder, with the word-boundary mark
// "▁" in front of the text or not. Immutable once loaded.
class CtcTokenizer {
 public:
  class Error : public std::runtime_error {
   public:
    enum class Kind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };

    // Names the folder, not the file.
    static Error tokenizerNotFound(const std::filesystem::path& folder);
    static Error missingFile(std::string name, const std::filesystem::path& folder);
    // Wraps the BPE tokenizer's error, a read error or a JSON parse error.
    static Error initializationFailed(std::exception_ptr underlying);
    static Error applicationSupportNotFound();

    Kind kind() const { return kind_; }
    const std::filesystem::path& folder() const { return folder_; }
    const std::string& fileName() const { return fileName_; }
    std::exception_ptr underlying() const { return underlying_; }

   private:
    Error(Kind kind, const std::string& description);
    Kind kind_;
    std::filesystem::path folder_;
    std::string fileName_;
    std::exception_ptr underlying_;
  };

  // Reads `<folder>/tokenizer.json`; each call reads the file again.
  static CtcTokenizer load(const std::filesystem::path& folder);
  // The same from the 110M model's default folder, whichever model the
  // caller uses: <data home>/Kestrelvox/Models/parakeet-ctc-110m-coreml.
  static CtcTokenizer load();

  // One "▁" in front, so the first word, like every later one, starts with
  // the word-start mark.
  std::vector<std::int64_t> encode(std::string_view text) const;
  // The first word as pieces that continue a preceding word.
  std::vector<std::int64_t> encodeWithoutBoundary(std::string_view text) const;
  // The boundary form alone when both forms are equal; otherwise the
  // boundary form followed by the plain form.
  std::vector<std::vector<std::int64_t>> encodeVariants(std::string_view text) const;

 private:
  explicit CtcTokenizer(BpeTokenizer bpeTokenizer) : bpeTokenizer_(std::move(bpeTokenizer)) {}
  static std::filesystem::path getCtcModelDirectory();

  BpeTokenizer bpeTokenizer_;
};

}  // namespace kestrelvox

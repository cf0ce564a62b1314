#include "kestrelvox/asr/parakeet/sliding_window/custom_vocabulary/word_spotting/ctc_tokenizer.h"

#include <system_error>

#include "kestrelvox/download/download_error.h"
#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"

namespace kestrelvox {
namespace fs = std::filesystem;

CtcTokenizer::Error::Error(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(const fs::path& folder) {
  Error error(Kind::tokenizerNotFound, "tokenizer.json not found at " + folder.string());
  error.folder_ = folder;
  return error;
}

CtcTokenizer::Error CtcTokenizer::Error::missingFile(std::string name, const fs::path& folder) {
  Error error(Kind::missingFile, "Missing required file '" + name + "' in " + folder.string());
  error.fileName_ = std::move(name);
  error.folder_ = folder;
  return error;
}

CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(std::exception_ptr underlying) {
  Error error(Kind::initializationFailed,
              "Failed to initialize HuggingFace tokenizer: " + localizedDescription(underlying));
  error.underlying_ = std::move(underlying);
  return error;
}

CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
  return Error(Kind::applicationSupportNotFound, "Application Support directory not found");
}

fs::path CtcTokenizer::getCtcModelDirectory() {
  // The data home always resolves on Linux (HOME, the password entry or the
  // temporary folder), so applicationSupportNotFound is never raised here.
  return MLModelConfigurationUtils::defaultModelsDirectory("parakeet-ctc-110m-coreml");
}

CtcTokenizer CtcTokenizer::load(const fs::path& folder) {
  std::error_code error;
  if (!fs::exists(folder / "tokenizer.json", error)) throw Error::tokenizerNotFound(folder);
  try {
    return CtcTokenizer(BpeTokenizer::load(folder));
  } catch (...) {
    throw Error::initializationFailed(std::current_exception());
  }
}

CtcTokenizer CtcTokenizer::load() { return load(getCtcModelDirectory()); }

std::vector<std::int64_t> CtcTokenizer::encode(std::string_view text) const {
  return bpeTokenizer_.encode(text, false, true);
}

std::vector<std::int64_t> CtcTokenizer::encodeWithoutBoundary(std::string_view text) const {
  return bpeTokenizer_.encode(text, false, false);
}

std::vector<std::vector<std::int64_t>> CtcTokenizer::encodeVariants(std::string_view text) const {
  std::vector<std::vector<std::int64_t>> variants;
  variants.push_back(encode(text));
  std::vector<std::int64_t> plain = encodeWithoutBoundary(text);
  if (plain != variants.front()) variants.push_back(std::move(plain));
  return variants;
}

}  // namespace kestrelvox

#pragma once

#include <concepts>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/download/download_config.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"

namespace kestrelvox {

// What distinguishes one language's Parakeet models: static values of the
// configuring type. Strings may be anything convertible to std::string_view.
template <typename C>
concept ParakeetLanguageModelConfig = requires {
  { C::blankId } -> std::convertible_to<int>;
  { C::repo } -> std::convertible_to<Repo>;
  { C::displayName } -> std::convertible_to<std::string_view>;
  { C::loggerCategory } -> std::convertible_to<std::string_view>;
  { C::preprocessorFile } -> std::convertible_to<std::string_view>;
  // The int8 encoder when a full-precision one exists.
  { C::encoderFile } -> std::convertible_to<std::string_view>;
  { C::decoderFile } -> std::convertible_to<std::string_view>;
  { C::vocabularyFile } -> std::convertible_to<std::string_view>;
  // Absent when the language's set has no separate joint model.
  { C::jointFile } -> std::convertible_to<std::optional<std::string_view>>;
  { C::hasFp32Encoder } -> std::convertible_to<bool>;
  { C::fp32EncoderFile } -> std::convertible_to<std::optional<std::string_view>>;
};

// A configuration's values at run time; the operations are written once over it.
struct ParakeetLanguageModelSpec {
  int blankId = 0;
  Repo repo = Repo::parakeetV3;
  std::string displayName;
  std::string loggerCategory;
  std::string preprocessorFile;
  std::string encoderFile;
  std::string decoderFile;
  std::string vocabularyFile;
  std::optional<std::string> jointFile;
  bool hasFp32Encoder = false;
  std::optional<std::string> fp32EncoderFile;

  template <ParakeetLanguageModelConfig C>
  static ParakeetLanguageModelSpec of() {
    auto optionalText = [](std::optional<std::string_view> text) {
      return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
    };
    return {C::blankId,
            C::repo,
            std::string(std::string_view(C::displayName)),
            std::string(std::string_view(C::loggerCategory)),
            std::string(std::string_view(C::preprocessorFile)),
            std::string(std::string_view(C::encoderFile)),
            std::string(std::string_view(C::decoderFile)),
            std::string(std::string_view(C::vocabularyFile)),
            optionalText(C::jointFile),
            C::hasFp32Encoder,
            optionalText(C::fp32EncoderFile)};
  }
};

// A loaded per-language set, untyped.
struct ParakeetLanguageModelSet {
  platform::ml::Model preprocessor;
  platform::ml::Model encoder;
  platform::ml::Model decoder;
  std::optional<platform::ml::Model> joint;
  platform::ml::ModelConfiguration configuration;
  TokenVocabulary vocabulary;
  int blankId = 0;
};

// The operations behind ParakeetLanguageModels. The folder passed in stands
// for the repository folder: files are looked for and placed in its parent
// joined with the repository's folder name.
namespace parakeet_language_models {
ParakeetLanguageModelSet load(const ParakeetLanguageModelSpec& spec, const std::filesystem::path& directory,
                              bool useInt8Encoder, const std::optional<platform::ml::ModelConfiguration>& configuration,
                              const DownloadProgressHandler& progressHandler, std::stop_token stop);
std::filesystem::path download(const ParakeetLanguageModelSpec& spec, const std::optional<std::filesystem::path>& to,
                               bool useInt8Encoder, bool downloadBothEncoders, bool force,
                               const DownloadProgressHandler& progressHandler, std::stop_token stop);
bool modelsExist(const ParakeetLanguageModelSpec& spec, const std::filesystem::path& directory);
TokenVocabulary loadVocabulary(const ParakeetLanguageModelSpec& spec, const std::filesystem::path& directory);
std::filesystem::path defaultCacheDirectory(const ParakeetLanguageModelSpec& spec);
// CPU and neural engine, low-precision GPU accumulation allowed.
platform::ml::ModelConfiguration defaultConfiguration();
}  // namespace parakeet_language_models

// A Parakeet model set published per language, configured by `Config`.
// Copies share the loaded models.
template <ParakeetLanguageModelConfig Config>
struct ParakeetLanguageModels {
  platform::ml::Model preprocessor;
  platform::ml::Model encoder;
  platform::ml::Model decoder;
  std::optional<platform::ml::Model> joint;
  platform::ml::ModelConfiguration configuration;
  TokenVocabulary vocabulary;
  int blankId = 0;

  static ParakeetLanguageModelSpec spec() { return ParakeetLanguageModelSpec::of<Config>(); }
  static AppLogger logger() { return AppLogger(std::string(std::string_view(Config::loggerCategory))); }

  // Loads preprocessor, encoder (full precision when offered and
  // `useInt8Encoder` is false), decoder and joint (when the language has one)
  // through the hub's load-with-recovery, then the vocabulary. AsrModelsError
  // for a missing model or a bad vocabulary; hub errors pass unchanged.
  static ParakeetLanguageModels load(
      const std::filesystem::path& directory, bool useInt8Encoder = true,
      const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
      const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {}) {
    ParakeetLanguageModelSet set = parakeet_language_models::load(spec(), directory, useInt8Encoder, configuration,
                                                                  progressHandler, std::move(stop));
    return {std::move(set.preprocessor),
            std::move(set.encoder),
            std::move(set.decoder),
            std::move(set.joint),
            std::move(set.configuration),
            std::move(set.vocabulary),
            set.blankId};
  }
  // Installs the set (both encoders when asked and offered) and returns the
  // target folder; a complete set without `force` returns at once. `force`
  // removes the repository folder first, never a parent passed in.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                        bool useInt8Encoder = true, bool downloadBothEncoders = false,
                                        bool force = false, const DownloadProgressHandler& progressHandler = {},
                                        std::stop_token stop = {}) {
    return parakeet_language_models::download(spec(), to, useInt8Encoder, downloadBothEncoders, force, progressHandler,
                                              std::move(stop));
  }
  // Whether the bundles (either encoder), the joint when named and the
  // vocabulary file exist. Never fails.
  static bool modelsExist(const std::filesystem::path& directory) {
    return parakeet_language_models::modelsExist(spec(), directory);
  }
  static ParakeetLanguageModels downloadAndLoad(
      const std::optional<std::filesystem::path>& to = std::nullopt, bool useInt8Encoder = true,
      const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
      const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {}) {
    const std::filesystem::path folder = download(to, useInt8Encoder, false, false, progressHandler, stop);
    return load(folder, useInt8Encoder, configuration, progressHandler, std::move(stop));
  }
  static platform::ml::ModelConfiguration defaultConfiguration() {
    return parakeet_language_models::defaultConfiguration();
  }
  static std::filesystem::path defaultCacheDirectory() {
    return parakeet_language_models::defaultCacheDirectory(spec());
  }
};

}  // namespace kestrelvox

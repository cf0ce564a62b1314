#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "kestrelvox/asr/parakeet/asr_model_version.h"
#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/download/download_config.h"
#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"
#include "platform/ml/prediction_options.h"

namespace kestrelvox {

class AppLogger;

// A loaded Parakeet model set. Copies share the loaded models.
struct AsrModels {
  // Absent when the version's preprocessor also runs the encoder.
  std::optional<platform::ml::Model> encoder;
  platform::ml::Model preprocessor;
  platform::ml::Model decoder;
  platform::ml::Model joint;
  // The auxiliary CTC head; only a tdtCtc110m set can have one.
  std::optional<platform::ml::Model> ctcHead;
  platform::ml::ModelConfiguration configuration;
  TokenVocabulary vocabulary;
  AsrModelVersion version = AsrModelVersion::v3;

  AsrModels(std::optional<platform::ml::Model> encoder, platform::ml::Model preprocessor, platform::ml::Model decoder,
            platform::ml::Model joint, std::optional<platform::ml::Model> ctcHead,
            platform::ml::ModelConfiguration configuration, TokenVocabulary vocabulary, AsrModelVersion version)
      : encoder(std::move(encoder)),
        preprocessor(std::move(preprocessor)),
        decoder(std::move(decoder)),
        joint(std::move(joint)),
        ctcHead(std::move(ctcHead)),
        configuration(std::move(configuration)),
        vocabulary(std::move(vocabulary)),
        version(version) {}

  // Whether the set has a separate encoder stage (every version but tdtCtc110m).
  bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }

  // The v2 layout: preprocessor, encoder, decoder and joint bundles.
  static const std::set<std::string>& requiredModelNames();
  // CPU and neural engine, low-precision GPU accumulation allowed.
  static platform::ml::ModelConfiguration defaultConfiguration();
  // CPU only when the environment has a variable named "CI" (any value), else
  // CPU and neural engine.
  static platform::ml::ModelConfiguration optimizedConfiguration(bool enableFP16 = true);
  // Prediction options with no output backings.
  static platform::ml::PredictionOptions optimizedPredictionOptions();

  // Folder layout: a folder given to the operations below stands for one
  // repository folder; only its parent (the models root) is used, joined with
  // the version's repository folder name. A trailing separator is ignored.

  // Loads the version's bundles through the hub's load-with-recovery (which
  // downloads missing files and repairs a damaged cache once), the optional
  // CTC head of tdtCtc110m, and the vocabulary. The preprocessor of the split
  // front ends runs on the CPU only; the encoder on `encoderComputeUnits` when
  // given; the rest on the configuration's units (default: CPU and neural
  // engine). Hub, runtime and cancellation errors pass unchanged;
  // AsrModelsError for a missing model or a bad vocabulary.
  static AsrModels load(const std::filesystem::path& directory,
                        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                        AsrModelVersion version = AsrModelVersion::v3,
                        ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                        std::optional<platform::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
                        const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
  // `load` from the version's default folder with the int8 encoder.
  static AsrModels loadFromCache(const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                                 AsrModelVersion version = AsrModelVersion::v3,
                                 std::optional<platform::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
                                 const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
  // `load` of v3 int8 from `directory` or the default v3 folder.
  static AsrModels loadWithAutoRecovery(
      const std::optional<std::filesystem::path>& directory = std::nullopt,
      const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
      std::optional<platform::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
      const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
  // The engine's models folder joined with the version's repository folder name.
  static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);
  // The id-to-piece table of the version's vocabulary file in the repository
  // folder: a JSON array of pieces (id = index) or an object of decimal id
  // keys (other keys skipped). AsrModelsError: modelNotFound when missing,
  // loadingFailed "Vocabulary file has unexpected format" for another shape,
  // "Vocabulary parsing failed" when unreadable or not JSON.
  static TokenVocabulary loadVocabulary(const std::filesystem::path& directory, AsrModelVersion version);

  // Installs the version's bundles and vocabulary from the hub and returns
  // the target folder (the given one, or the default). Without `force`, a
  // complete set returns at once without network access. With `force`, the
  // repository folder is removed first; a folder passed in that is not the
  // repository folder itself (for example the models root) is never removed.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                        bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                        ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                        const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
  // `download` without force, then `load` from the folder it returned.
  static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& to = std::nullopt,
                                   const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::v3,
                                   ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                   std::optional<platform::ml::ComputeUnits> encoderComputeUnits = std::nullopt,
                                   const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
  // Whether every required bundle is completely installed (a folder holding
  // "coremldata.bin" and no "*.partial" file) and the vocabulary file exists.
  // Never fails.
  static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version,
                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8);
  // The same for the version whose folder name occurs in the path (any
  // letter case; v3 when none does), with the int8 encoder.
  static bool modelsExist(const std::filesystem::path& directory);
  // Loads every bundle of the default folder once on the CPU; false (with a
  // message) when files are missing or a bundle does not load.
  static bool isModelValid(AsrModelVersion version,
                           ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8);

 private:
  static void ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                         const std::filesystem::path& targetDir, std::stop_token stop);
};

// One bundle of a model set and the compute units it is loaded with.
struct AsrModelBundle {
  std::string fileName;
  platform::ml::ComputeUnits computeUnits;
};

// The hub variant a model set is fetched and loaded with: the encoder
// precision for v3, none for the other versions.
std::optional<std::string> hubVariant(AsrModelVersion version, ParakeetEncoderPrecision precision);

// The log category of the model set's loading and installing code.
const AppLogger& asrModelsLogger();

// The repository folder a folder given to the model-set operations stands
// for: its parent joined with `repoFolderName`.
std::filesystem::path repositoryFolder(const std::filesystem::path& directory, const std::string& repoFolderName);

}  // namespace kestrelvox

#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/download/download_config.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "platform/ml/model.h"
#include "platform/ml/model_configuration.h"

// The install-and-load steps that the model records of the smaller families
// (voice activity, alternative recognizers, speaker embedding) share: one
// repository folder under the engine's models root, a download that skips a
// complete folder, and bundles loaded by base name, compiled from their
// package when only that is there.
//
// A family keeps one ModelRecord (its logger is made once, on first use of
// the record) and adds its own names and load order around it.
namespace kestrelvox {

struct ModelRecordFamily {
  Repo repo;
  // Names the family in its log lines and in "<label> model not found: ".
  std::string label;
  std::string logCategory;
};

class ModelRecord {
 public:
  explicit ModelRecord(ModelRecordFamily family);

  const ModelRecordFamily& family() const { return family_; }
  const AppLogger& logger() const { return logger_; }

  // <data home>/Kestrelvox/Models. The data home always resolves on Linux
  // (it falls back to ~/.local/share), so no temporary-folder fallback is
  // needed.
  static std::filesystem::path modelsRoot();
  // The family's folder under modelsRoot().
  std::filesystem::path folder() const;

  // True when every name is present and complete in `folder`: a bundle left
  // half-written by an interrupted download (a broken layout or a "*.partial"
  // file inside) does not count, so a later download resumes it rather than
  // returning a cache that can never load.
  static bool modelsExist(const std::filesystem::path& folder, const ModelNames::NameSet& files);

  struct DownloadWording {
    // Put between "models" and "from" in the download line, e.g. " (int8)".
    std::string detail;
    // Whether "Successfully downloaded <label> models" follows the download.
    bool logsSuccess = false;
  };

  // With `force`, deletes the family folder (a failed removal is ignored) and
  // downloads. Otherwise returns the folder at once when `files` are all
  // there and complete, and downloads the repository for `variant` when not.
  // Returns the family folder; the hub's failures pass through unchanged.
  std::filesystem::path download(bool force, const ModelNames::NameSet& files,
                                 const std::optional<std::string>& variant, const DownloadWording& wording,
                                 const DownloadProgressHandler& progressHandler) const;

  // Loads "<name>.mlmodelc" from `folder`, or else compiles "<name>.mlpackage"
  // into a temporary location and loads that (nothing is kept in the folder,
  // so a folder of packages is compiled on every load). Throws
  // ASRError::processingFailed("<label> model not found: <name>") when
  // neither is there; compiler and runtime errors pass through.
  platform::ml::Model loadModel(const std::string& name, const std::filesystem::path& folder,
                                platform::ml::ComputeUnits computeUnits) const;

 private:
  ModelRecordFamily family_;
  AppLogger logger_;
};

// The id-to-piece table of "vocab.json" in `folder`: an array of strings (ids
// from 0) or an object of strings keyed by decimal ids (other keys skipped).
// A read failure passes through; any other content throws
// ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)").
TokenVocabulary readVocabularyFile(const std::filesystem::path& folder);

}  // namespace kestrelvox

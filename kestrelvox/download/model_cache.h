#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrelvox/download/hf_tree_lister.h"

namespace kestrelvox {

// Why a compiled model bundle failed the layout check. The codes are the file
// system's: 4 "no such file", 259 "file unreadable or corrupt". what() is the
// description.
class ModelLayoutError : public std::runtime_error {
 public:
  enum class Code : int { noSuchFile = 4, fileReadCorrupt = 259 };

  ModelLayoutError(Code code, std::filesystem::path filePath, const std::string& description);

  Code code() const { return code_; }
  // The bundle, or the missing "coremldata.bin" inside it.
  const std::filesystem::path& filePath() const { return filePath_; }

 private:
  Code code_;
  std::filesystem::path filePath_;
};

// Checks and repairs of a repository folder in the model cache. Names are
// paths relative to that folder; a name ending in ".mlmodelc" is a compiled
// bundle (a folder). Results are sorted ascending (byte order). Nothing here
// holds state or locks.
struct ModelCache {
  ModelCache() = delete;

  // The names with nothing (file or folder) at their path.
  static std::vector<std::string> missingModels(const std::filesystem::path& repoFolder,
                                                const std::set<std::string>& models);
  // The names that are absent, or bundles with a broken layout or a leftover
  // "*.partial" file anywhere inside.
  static std::vector<std::string> incompleteFiles(const std::filesystem::path& repoFolder,
                                                  const std::set<std::string>& requiredFiles);
  // Whether a "*.partial" file, the leftover of an interrupted download, lies
  // anywhere below `folder`; false when it cannot be read.
  static bool holdsPartialFiles(const std::filesystem::path& folder);

  // Creates `folder` with its parents. A plain file standing where a folder
  // of the path belongs is removed (with a warning) and replaced by a folder,
  // but only strictly below `modelsRoot`: at or above it nothing is removed
  // and the creation fails. Throws std::filesystem::filesystem_error.
  static void createDirectoryRobustly(const std::filesystem::path& folder, const std::filesystem::path& modelsRoot);
  // The same below the engine's default models directory.
  static void createDirectoryRobustly(const std::filesystem::path& folder);

  // Throws ModelLayoutError unless `bundle` is a folder holding
  // "coremldata.bin". `name` is used in the messages.
  static void validateCompiledModelLayout(const std::filesystem::path& bundle, const std::string& name);

  // Deletes `folder` with its content as removeSparingDownloads does. Never
  // fails towards the caller: a folder that does not exist is ignored
  // silently, other failures are logged.
  static void purgeCorruptedCache(const std::filesystem::path& folder);

  // Deletes `folder` (or a file) with everything in it, except what another
  // download holds: a "<file>.partial.lock" that another open has locked
  // stays, with <file> and its "<file>.partial*" files, and so do the
  // folders holding them. A lock of that kind that nobody holds is taken
  // first, so that its holder deletes it, after its partial files. Lock
  // files of any other kind ("*.lock") are never deleted: their locks live
  // on in place. Goes on past failures; the first one is thrown as
  // std::filesystem::filesystem_error, or stored in `error`. Returns whether
  // nothing is left at `folder`.
  static bool removeSparingDownloads(const std::filesystem::path& folder);
  static bool removeSparingDownloads(const std::filesystem::path& folder, std::error_code& error);

  // One entry "<relative path> (<local>/<published> bytes)" per listed file
  // whose local copy is smaller than its published size (a missing or
  // unreadable file counts as 0 bytes). Files listed with a size of 0 or less
  // are skipped. The sub-path is removed from the front of listed paths.
  static std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote,
                                                  const std::filesystem::path& repoFolder,
                                                  const std::optional<std::string>& subPath);
};

}  // namespace kestrelvox

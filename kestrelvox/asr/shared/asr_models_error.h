#pragma once

#include <filesystem>
#include <stdexcept>
#include <utility>
#include <string>

namespace kestrelvox {

// The error of model installation and loading. what() is the description.
class AsrModelsError : public std::runtime_error {
 public:
  enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

  static AsrModelsError modelNotFound(const std::string& name, const std::filesystem::path& location);
  static AsrModelsError downloadFailed(const std::string& message);
  static AsrModelsError loadingFailed(const std::string& message);
  static AsrModelsError modelCompilationFailed(const std::string& message);

  Kind kind() const { return kind_; }
  const std::string& errorDescription() const { return description_; }

 private:
  AsrModelsError(Kind kind, std::string description)
      : std::runtime_error(description), kind_(kind), description_(std::move(description)) {}

  Kind kind_;
  std::string description_;
};

}  // namespace kestrelvox

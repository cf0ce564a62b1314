#include "platform/ml/program/program_backend.h"

#include "platform/ml/ml_error.h"
#include "platform/ml/program/bundle.h"
#include "platform/ml/program/operation_table.h"

namespace platform::ml {

namespace program {

namespace {

class ProgramBackend final : public Backend {
 public:
  std::string name() const override { return std::string(kBackendName); }

  bool canExecute(const std::filesystem::path& bundle) const override { return isProgramBundle(bundle); }

  std::shared_ptr<const LoadedModel> load(const std::filesystem::path& path, const ModelConfiguration& configuration,
                                          std::stop_token stop) const override {
    const Bundle bundle = readBundle(path, stop);
    describeForFunction(bundle, configuration.functionName);
    std::string name = path.filename().string();
    if (name.empty()) name = path.parent_path().filename().string();
    if (const auto missing = firstUnimplementedOperation(bundle, configuration.functionName)) {
      throw ModelLoadError(ModelLoadError::Kind::unsupported,
                           "Compiled model " + name + " is unsupported on this platform: " + *missing);
    }
    throw ModelLoadError(ModelLoadError::Kind::unsupported,
                         "Compiled model " + name + " is unsupported on this platform: running ML programs");
  }
};

}  // namespace

std::shared_ptr<const Backend> makeBackend() { return std::make_shared<ProgramBackend>(); }

}  // namespace program

std::shared_ptr<const Backend> programBackend() {
  static const std::shared_ptr<const Backend> backend = program::makeBackend();
  return backend;
}

}  // namespace platform::ml

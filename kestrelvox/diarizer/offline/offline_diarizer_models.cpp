#include "kestrelvox/diarizer/offline/offline_diarizer_models.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <string>

#include "kestrelvox/diarizer/offline/offline_diarization_types.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/base64.h"
#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"
#include "platform/sys/number_text.h"

namespace kestrelvox {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace names = ModelNames::OfflineDiarizer;

namespace {

std::string unitsName(ml::ComputeUnits units) {
  switch (units) {
    case ml::ComputeUnits::cpuOnly:
      return ".cpuOnly";
    case ml::ComputeUnits::cpuAndGPU:
      return ".cpuAndGPU";
    case ml::ComputeUnits::all:
      return ".all";
    case ml::ComputeUnits::cpuAndNeuralEngine:
      return ".cpuAndNeuralEngine";
  }
  return ".unknown";
}

}  // namespace

OfflineDiarizerModels::OfflineDiarizerModels(ml::Model segmentationModel, ml::Model fbankModel,
                                             ml::Model embeddingModel, ml::Model pldaRhoModel,
                                             std::vector<double> pldaPsi, double compilationDuration)
    : segmentationModel_(std::move(segmentationModel)),
      fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaRhoModel_(std::move(pldaRhoModel)),
      pldaPsi_(std::move(pldaPsi)),
      compilationDuration_(compilationDuration) {}

fs::path OfflineDiarizerModels::defaultModelsDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory();
}

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& from,
                                                  const std::optional<ml::ModelConfiguration>& configuration,
                                                  const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  const AppLogger logger("OfflineDiarizerModels");
  const fs::path directory = from ? *from : defaultModelsDirectory();
  logger.info("Loading offline diarization models from " + directory.string());
  const auto start = std::chrono::steady_clock::now();
  const ml::ComputeUnits units = configuration ? configuration->computeUnits : ml::ComputeUnits::all;

  ModelHub::LoadedModels main =
      ModelHub::loadModels(Repo::diarizer, {names::segmentationFile, names::embeddingFile, names::pldaRhoFile},
                           directory, units, std::string("offline"), DownloadConfig::defaults(), progressHandler, stop);
  const auto take = [](ModelHub::LoadedModels& loaded, const std::string& file, const std::string& name) {
    const auto found = loaded.find(file);
    if (found == loaded.end()) throw OfflineDiarizationError::modelNotLoaded(name);
    return found->second;
  };
  ml::Model segmentation = take(main, names::segmentationFile, names::segmentation);
  ml::Model embedding = take(main, names::embeddingFile, names::embedding);
  ml::Model pldaRho = take(main, names::pldaRhoFile, names::pldaRho);
  ModelHub::LoadedModels fbankLoad =
      ModelHub::loadModels(Repo::diarizer, {names::fbankFile}, directory, ml::ComputeUnits::cpuOnly,
                           std::string("offline"), DownloadConfig::defaults(), progressHandler, stop);
  ml::Model fbank = take(fbankLoad, names::fbankFile, names::fbank);
  std::vector<double> psi = loadPLDAPsi(directory);
  const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger.info("Offline diarization models ready (compile: " + platform::sys::formatFixed(duration, 3) +
              "s, computeUnits: segmentation/embedding/plda=" + unitsName(units) + ", fbank=" +
              unitsName(ml::ComputeUnits::cpuOnly) + ")");
  return OfflineDiarizerModels(std::move(segmentation), std::move(fbank), std::move(embedding), std::move(pldaRho),
                               std::move(psi), duration);
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const fs::path& directory) {
  const std::string file = names::pldaParameters;
  std::optional<fs::path> found;
  for (const fs::path& candidate :
       {directory / file, directory / "speaker-diarization" / file, directory / "speaker-diarization-coreml" / file,
        directory / "speaker-diarization-offline" / file}) {
    std::error_code error;
    if (fs::exists(candidate, error)) {
      found = candidate;
      break;
    }
  }
  if (!found) throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + directory.string());
  const nlohmann::json json = platform::sys::parseJson(platform::sys::readFile(*found));
  const auto failDecode = [] { return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters"); };
  if (!json.is_object()) throw failDecode();
  const auto tensors = json.find("tensors");
  if (tensors == json.end() || !tensors->is_object()) throw failDecode();
  const auto psi = tensors->find("psi");
  if (psi == tensors->end() || !psi->is_object()) throw failDecode();
  const auto data = psi->find("data_base64");
  if (data == psi->end() || !data->is_string()) throw failDecode();
  const auto bytes = decodeBase64(data->get_ref<const std::string&>(), Base64Mode::ignoreUnknownCharacters);
  if (!bytes) throw failDecode();
  if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
  std::vector<double> values(bytes->size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes->data() + 4 * i);
    const std::uint32_t bits = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                               std::uint32_t{p[3]} << 24;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    values[i] = value;
  }
  return values;
}

}  // namespace kestrelvox

#include "talvex/core/local_transcriber.h"

#include <charconv>
#include <climits>
#include <nlohmann/json.hpp>
#include <utility>

#include "kestrelvox/asr/parakeet/asr_manager.h"
#include "kestrelvox/asr/parakeet/asr_model_version.h"
#include "kestrelvox/asr/parakeet/asr_models.h"
#include "kestrelvox/asr/parakeet/tdt_decoder_state.h"
#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/download/download_config.h"
#include "kestrelvox/download/model_hub.h"
#include "kestrelvox/download/model_names.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/ml/ml_model_configuration_utils.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "platform/ml/model.h"
#include "platform/ml/ml_error.h"
#include "platform/ml/model_configuration.h"
#include "platform/speech/speech_recognizer.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"
#include "talvex/core/apple_request.h"
#include "talvex/core/shared_model_installation.h"
#include "talvex/core/text_utilities.h"

namespace talvex {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using kestrelvox::AsrManager;
using kestrelvox::AsrModels;
using kestrelvox::AsrModelVersion;
using kestrelvox::ParakeetEncoderPrecision;

// ---- EngineChoice ----

const std::array<EngineChoice, 2>& EngineChoice::allCases() {
  static constexpr std::array<EngineChoice, 2> cases{parakeet, apple};
  return cases;
}

std::string_view EngineChoice::rawValue() const { return kind_ == Kind::parakeet ? "Parakeet" : "Apple Speech"; }

std::optional<EngineChoice> EngineChoice::fromRawValue(std::string_view rawValue) {
  for (EngineChoice choice : allCases()) {
    if (choice.rawValue() == rawValue) return choice;
  }
  return std::nullopt;
}

// ---- TranscriptionError ----

std::string TranscriptionError::description(Kind kind) {
  switch (kind) {
    case Kind::modelMissing: return "Set up Parakeet in Settings before transcribing.";
    case Kind::applePermission: return "Allow Speech Recognition in System Settings to use Apple Speech.";
    case Kind::appleUnavailable:
      return "On-device Portuguese is unavailable in Apple Speech on this computer. Use Parakeet.";
    case Kind::invalidAudio: return "Could not read the audio. The original file was preserved.";
    case Kind::timeout: return "Apple Speech timed out. Try again or use Parakeet.";
    case Kind::modelDamaged:
      return "The speech model on this computer is damaged. Prepare Parakeet again to download it once more.";
  }
  return {};
}

TranscriptionError::TranscriptionError(Kind kind, std::string detail)
    : std::runtime_error(description(kind)), kind_(kind), detail_(std::move(detail)) {}

// ---- Vocabulary ----

namespace {

// A base-10 signed 64-bit integer: an optional "+" or "-", then digits only.
std::optional<std::int64_t> parseTokenId(std::string_view key) {
  std::string_view digits = key;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a "-" but not a "+".
  const std::string_view number = key.front() == '+' ? digits : key;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace

std::unordered_map<int, std::string> decodeParakeetVocabulary(std::string_view json) {
  const nlohmann::json document = platform::sys::parseJsonOrDiscarded(json);
  if (document.is_discarded()) throw VocabularyDecodingError("The Parakeet vocabulary is not valid JSON.");
  if (!document.is_object()) throw VocabularyDecodingError("The Parakeet vocabulary is not a JSON object.");
  std::unordered_map<int, std::string> table;
  std::unordered_map<int, std::string> keyOfId;
  for (const auto& [key, value] : document.items()) {
    if (!value.is_string()) {
      throw VocabularyDecodingError("The Parakeet vocabulary entry \"" + key + "\" is not a string.");
    }
    const std::optional<std::int64_t> id = parseTokenId(key);
    // Ids outside the token range can never be emitted.
    if (!id || *id < INT_MIN || *id > INT_MAX) continue;
    const auto [earlier, fresh] = keyOfId.emplace(static_cast<int>(*id), key);
    if (!fresh) {
      throw VocabularyDecodingError("The Parakeet vocabulary names token id " + std::to_string(*id) + " twice (\"" +
                                    earlier->second + "\" and \"" + key + "\").");
    }
    table.emplace(static_cast<int>(*id), value.get<std::string>());
  }
  return table;
}

// ---- LocalTranscriber ----

namespace {

const kestrelvox::AppLogger& transcriberLogger() {
  static const kestrelvox::AppLogger logger("LocalTranscriber");
  return logger;
}

constexpr double kPauseSeconds = 1.2;
constexpr double kLongestSegmentSeconds = 18;

}  // namespace

LocalTranscriber::LocalTranscriber() : LocalTranscriber(Options{}) {}

LocalTranscriber::LocalTranscriber(Options options) : options_(std::move(options)) {}

LocalTranscriber::~LocalTranscriber() = default;

fs::path LocalTranscriber::modelDirectory() {
  return kestrelvox::MLModelConfigurationUtils::defaultModelsDirectory(kestrelvox::Repo::parakeetV3.folderName());
}

bool LocalTranscriber::isInstalled() {
  return AsrModels::modelsExist(modelDirectory(), AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
}

bool LocalTranscriber::hasUnfinishedDownload() {
  std::error_code error;
  fs::recursive_directory_iterator entry(modelDirectory(), error);
  if (error || isInstalled()) return false;
  for (const fs::recursive_directory_iterator end; entry != end; entry.increment(error)) {
    if (error) return false;
    if (entry->is_regular_file(error)) return true;
  }
  return false;
}

std::shared_ptr<AsrManager> LocalTranscriber::loadedManager() const {
  std::lock_guard guard(mutex_);
  return manager_;
}

void LocalTranscriber::preload(std::stop_token stop, const kestrelvox::DownloadProgressHandler& onProgress) {
  prepare(std::move(stop), damaged_ ? Repair::underTheLock : Repair::never, onProgress);
}

void LocalTranscriber::prepare(std::stop_token stop, Repair repair,
                               const kestrelvox::DownloadProgressHandler& onProgress) {
  std::unique_lock guard(mutex_);
  if (manager_) return;
  if (preparation_) {
    // Join the load in flight. A cancelled waiter stops waiting; the load
    // goes on for the others.
    const std::shared_future<void> shared = *preparation_;
    const bool ended = preparationEnded_.wait(guard, stop, [&] {
      return shared.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    guard.unlock();
    if (!ended) throw kestrelvox::CancellationError();
    try {
      shared.get();
    } catch (...) {
      // Its own caller cancelled the load in flight (a repair download the
      // user stopped): this caller was not cancelled and prepares for itself.
      if (stop.stop_requested() || !kestrelvox::isCancellation(std::current_exception())) throw;
      prepare(std::move(stop), repair, onProgress);
    }
    return;
  }

  std::promise<void> promise;
  const std::shared_future<void> shared = promise.get_future().share();
  preparation_ = shared;
  guard.unlock();
  try {
    loadModel(repair, stop, onProgress);
    promise.set_value();
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
  guard.lock();
  preparation_.reset();
  guard.unlock();
  preparationEnded_.notify_all();
  shared.get();
}

namespace {

// A load failure that a fresh download cures: a bundle missing or damaged
// on disk, or a vocabulary that does not read as one.
bool damagedInstallation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ml::ModelLoadError& failure) {
    using Kind = ml::ModelLoadError::Kind;
    return failure.kind() == Kind::missingBundle || failure.kind() == Kind::corruptBundle;
  } catch (const VocabularyDecodingError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void LocalTranscriber::loadModel(Repair repair, std::stop_token stop,
                                 const kestrelvox::DownloadProgressHandler& onProgress) {
  if (loadedManager()) return;
  // A repair whose download was cancelled left an incomplete set: the repair
  // goes on from its partial files.
  const bool resumingRepair = repair != Repair::never && damaged_ && !isInstalled();
  if (!resumingRepair) {
    if (!isInstalled()) throw TranscriptionError(TranscriptionError::Kind::modelMissing);
    try {
      loadInstalledSet();
      damaged_ = false;
      return;
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      if (!damagedInstallation(error)) throw;
      const std::string detail = errorDescription(error);
      if (repair == Repair::never) {
        transcriberLogger().error("The installed Parakeet model does not load: " + detail);
        damaged_ = true;
        throw TranscriptionError(TranscriptionError::Kind::modelDamaged, detail);
      }
      // The repair the user asked for is under way: no error of its own.
      transcriberLogger().info("Repairing the installed Parakeet model, which does not load: " + detail);
    }
  }
  // The hub's load-with-recovery completes the set, loads it, and when it is
  // still damaged deletes it, downloads it and loads it once more.
  const auto repaired = [this, &onProgress, &stop] {
    const kestrelvox::AsrModelFileNames names = kestrelvox::modelFileNames(AsrModelVersion::v3);
    const kestrelvox::ModelNames::NameSet required{std::string(kestrelvox::asr_model_files::preprocessor),
                                                   names.encoder, names.decoder, names.joint, names.vocabulary};
    kestrelvox::ModelHub::loadWithRecovery(kestrelvox::Repo::parakeetV3, modelDirectory().parent_path(), required,
                                           kestrelvox::hubVariant(AsrModelVersion::v3, ParakeetEncoderPrecision::int8),
                                           kestrelvox::DownloadConfig::defaults(), onProgress,
                                           [this] { loadInstalledSet(); }, stop);
  };
  if (repair == Repair::lockHeld) {
    repaired();
  } else {
    SharedModelInstallation::withExclusiveAccess(modelDirectory().parent_path() / kParakeetInstallLockName, {},
                                                 repaired, stop);
  }
  damaged_ = false;
}

void LocalTranscriber::loadInstalledSet() {
  const fs::path folder = modelDirectory();
  const ml::ModelConfiguration configuration = AsrModels::defaultConfiguration();
  const kestrelvox::AsrModelFileNames names = kestrelvox::modelFileNames(AsrModelVersion::v3);
  kestrelvox::TokenVocabulary vocabulary = decodeParakeetVocabulary(platform::sys::readFile(folder / names.vocabulary));

  // Only the compute units carry over from the default configuration.
  const auto loadBundle = [&](std::string_view name, ml::ComputeUnits units) {
    ml::ModelConfiguration bundleConfiguration;
    bundleConfiguration.computeUnits = units;
    return ml::Model::load(folder / name, bundleConfiguration);
  };
  ml::Model encoder = loadBundle(names.encoder, configuration.computeUnits);
  ml::Model preprocessor = loadBundle(kestrelvox::asr_model_files::preprocessor, ml::ComputeUnits::cpuOnly);
  ml::Model decoder = loadBundle(names.decoder, configuration.computeUnits);
  ml::Model joint = loadBundle(names.joint, configuration.computeUnits);

  AsrModels models(std::move(encoder), std::move(preprocessor), std::move(decoder), std::move(joint), std::nullopt,
                   configuration, std::move(vocabulary), AsrModelVersion::v3);
  auto manager = std::make_shared<AsrManager>(kestrelvox::ASRConfig::defaultConfig());
  manager->loadModels(std::move(models));
  transcriberLogger().info("Loaded the local Parakeet model from " + folder.string());
  std::lock_guard guard(mutex_);
  manager_ = std::move(manager);
}

std::vector<TranscriptSegment> LocalTranscriber::transcribe(const fs::path& url, EngineChoice engine,
                                                            const std::string& track, double offset,
                                                            const ProgressCallback& onProgress, std::stop_token stop) {
  kestrelvox::checkCancellation(stop);
  if (engine == EngineChoice::apple) return appleTranscribe(url, track, offset, stop);

  if (!loadedManager() && onProgress) onProgress("Loading local Parakeet model\u2026");
  prepare(stop, Repair::never);
  kestrelvox::checkCancellation(stop);
  if (onProgress) onProgress("Transcribing on this computer\u2026");
  const std::shared_ptr<AsrManager> manager = loadedManager();
  if (!manager) throw TranscriptionError(TranscriptionError::Kind::modelMissing);
  kestrelvox::TdtDecoderState state = kestrelvox::TdtDecoderState::make(2);
  const kestrelvox::ASRResult result = manager->transcribeDiskBacked(url, state, std::nullopt, stop);
  kestrelvox::checkCancellation(stop);
  return segments(result, track, offset);
}

std::string LocalTranscriber::transcribeSamples(std::span<const float> samples, std::stop_token stop) {
  prepare(stop, Repair::never);
  kestrelvox::checkCancellation(stop);
  const std::shared_ptr<AsrManager> manager = loadedManager();
  if (!manager) throw TranscriptionError(TranscriptionError::Kind::modelMissing);
  kestrelvox::TdtDecoderState state = kestrelvox::TdtDecoderState::make(2);
  const kestrelvox::ASRResult result = manager->transcribe(samples, state, std::nullopt, stop);
  kestrelvox::checkCancellation(stop);
  return std::string(kestrelvox::trimUnicodeWhitespace(result.text));
}

std::vector<TranscriptSegment> LocalTranscriber::segments(const kestrelvox::ASRResult& result,
                                                          const std::string& track, double offset) {
  std::vector<TranscriptSegment> segments;
  if (!result.tokenTimings || result.tokenTimings->empty()) {
    if (!result.text.empty()) {
      segments.push_back({.start = offset, .end = offset + result.duration, .track = track, .text = result.text});
    }
    return segments;
  }
  const std::vector<kestrelvox::TokenTiming>& timings = *result.tokenTimings;
  double segmentStart = timings.front().startTime;
  double previousEnd = segmentStart;
  std::vector<std::string> tokens;
  const auto close = [&] {
    segments.push_back({.start = segmentStart + offset,
                        .end = previousEnd + offset,
                        .track = track,
                        .text = TranscriptSegment::joinTokens(tokens)});
    tokens.clear();
  };
  for (std::size_t i = 0; i < timings.size(); ++i) {
    const kestrelvox::TokenTiming& timing = timings[i];
    const bool wordInitial = timing.token.starts_with(' ');
    if (i > 0 && wordInitial &&
        (timing.startTime - previousEnd > kPauseSeconds || timing.endTime - segmentStart > kLongestSegmentSeconds)) {
      close();
      segmentStart = timing.startTime;
    }
    tokens.push_back(timing.token);
    previousEnd = timing.endTime;
  }
  close();
  return segments;
}

std::vector<TranscriptSegment> LocalTranscriber::appleTranscribe(const fs::path& url, const std::string& track,
                                                                 double offset, std::stop_token stop) {
  const std::shared_ptr<platform::speech::SpeechService> service =
      options_.speechService ? options_.speechService : platform::speech::systemSpeechService();
  if (service->requestAuthorization() != platform::speech::AuthorizationStatus::authorized) {
    throw TranscriptionError(TranscriptionError::Kind::applePermission);
  }
  const std::shared_ptr<platform::speech::SpeechRecognizer> recognizer = service->recognizer("pt-BR");
  if (!recognizer || !recognizer->supportsOnDeviceRecognition()) {
    throw TranscriptionError(TranscriptionError::Kind::appleUnavailable);
  }
  const std::unique_ptr<apple_speech::AudioChunkSource> file = apple_speech::openAudioFile(url);
  const auto recognize = [&](const platform::audio::PCMBuffer& chunk) {
    auto request = std::make_shared<platform::speech::AudioBufferRecognitionRequest>();
    request->requiresOnDeviceRecognition = true;
    request->shouldReportPartialResults = false;
    request->addsPunctuation = true;
    request->append(chunk);
    request->endAudio();
    return apple_speech::AppleRequest::run(*recognizer, std::move(request), options_.appleRequestTimeout, stop);
  };
  return apple_speech::transcribeInChunks(*file, recognize, track, offset, stop);
}

}  // namespace talvex

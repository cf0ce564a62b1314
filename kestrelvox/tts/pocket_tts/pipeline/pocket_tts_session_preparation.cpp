// Making streaming sessions: the voice conditioning is paid here, once.
#include <random>

#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_model_store.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_session.h"
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_synthesizer.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"
#include "platform/sys/operating_system_version.h"

namespace kestrelvox {

std::uint64_t PocketTtsSynthesizer::freshSeed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) | static_cast<std::uint64_t>(device());
}

namespace {

// What both kinds of session take last from the store (the Mimi keys, then
// the pack folder), and the arrays made from it.
PocketTtsSession::Common sessionCommon(const PocketTtsModelStore& store,
                                       std::shared_ptr<const PocketTtsConstantsBundle> constants,
                                       platform::ml::Model mimiModel, float temperature,
                                       std::optional<std::uint64_t> seed, PocketTtsLanguage language,
                                       int maxTokensPerChunk) {
  const PocketTtsMimiKeys mimiKeys = store.mimiDecoderKeys();
  const std::filesystem::path languageRoot = store.repoDir();
  PocketTtsSynthesizer::MimiState mimiState = PocketTtsSynthesizer::loadMimiInitialState(languageRoot, mimiKeys);
  platform::ml::MultiArray bosEmb = PocketTtsSynthesizer::createBosEmbedding(constants->bosEmbedding);
  return PocketTtsSession::Common{.mimiState = std::move(mimiState),
                                  .constants = std::move(constants),
                                  .mimiModel = std::move(mimiModel),
                                  .mimiKeys = mimiKeys,
                                  .bosEmb = std::move(bosEmb),
                                  .temperature = temperature,
                                  .seed = seed ? *seed : PocketTtsSynthesizer::freshSeed(),
                                  .language = language,
                                  .maxTokensPerChunk = maxTokensPerChunk};
}

}  // namespace

std::shared_ptr<PocketTtsSession> PocketTtsSynthesizer::makeSession(const PocketTtsVoiceData& voiceData,
                                                                    float temperature,
                                                                    std::optional<std::uint64_t> seed,
                                                                    PocketTtsLanguage language, std::stop_token stop) {
  const std::shared_ptr<PocketTtsModelStore> store = requireModelStore();
  if (store->placement() == PocketTtsModelPlacement::aneState)
    return makeStateSession(voiceData, temperature, seed, language, PocketTtsConstants::maxTokensPerChunk);

  // Each missing part fails with its own sentence, in this order.
  auto constants = store->constants();
  PocketTtsSession::IOPath io;
  io.condModel = store->condStep();
  io.stepModel = store->flowlmStep();
  io.flowModel = store->flowDecoder();
  platform::ml::Model mimiModel = store->mimiDecoder();
  io.condLayerKeys = store->condStepLayerKeys();
  io.condPrefillLayerKeys = store->condPrefillStepLayerKeys();
  io.useCondPrefill = store->hasCondPrefill() && io.condPrefillLayerKeys.has_value();
  io.condPrefillModel = io.useCondPrefill ? store->condPrefill() : *io.condModel;
  io.flowlmLayerKeys = store->flowLMStepLayerKeys();
  PocketTtsSession::Common common = sessionCommon(*store, std::move(constants), std::move(mimiModel), temperature,
                                                 seed, language, PocketTtsConstants::maxTokensPerChunk);
  io.voiceKVSnapshot = conditionOnVoice(voiceData, common.constants->bosBeforeVoice, *io.condModel,
                                        *io.condLayerKeys, *io.condPrefillModel, io.condPrefillLayerKeys,
                                        io.useCondPrefill, stop);
  logger().info("Session voice prefill at position " + positionText(cachePosition(*io.voiceKVSnapshot)));
  auto session = std::make_shared<PocketTtsSession>(std::move(common), std::move(io));
  session->start();
  return session;
}

std::shared_ptr<PocketTtsSession> PocketTtsSynthesizer::makeStateSession(const PocketTtsVoiceData& voiceData,
                                                                         float temperature,
                                                                         std::optional<std::uint64_t> seed,
                                                                         PocketTtsLanguage language,
                                                                         int maxTokensPerChunk) {
  const std::shared_ptr<PocketTtsModelStore> store = requireModelStore();
  if (platform::sys::operatingSystemVersion() < platform::sys::OperatingSystemVersion{15, 0, 0})
    throw PocketTTSError::processingFailed(
        "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction CoreML models).");
  // Each missing part fails with its own sentence, in this order.
  auto constants = store->constants();
  PocketTtsSession::StatePath path{.stateModels = store->stateModels(), .voiceData = voiceData};
  platform::ml::Model mimiModel = store->mimiDecoder();
  PocketTtsSession::Common common = sessionCommon(*store, std::move(constants), std::move(mimiModel), temperature,
                                                 seed, language, maxTokensPerChunk);
  auto session = std::make_shared<PocketTtsSession>(std::move(common), std::move(path));
  session->start();
  return session;
}

}  // namespace kestrelvox

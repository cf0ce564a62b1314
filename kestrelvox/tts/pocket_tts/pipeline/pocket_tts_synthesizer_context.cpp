// The shared logger and model-store context of PocketTtsSynthesizer.
#include "kestrelvox/tts/pocket_tts/pipeline/pocket_tts_synthesizer.h"
#include "kestrelvox/tts/pocket_tts/pocket_tts_error.h"

namespace kestrelvox {
namespace {

thread_local std::shared_ptr<PocketTtsModelStore> boundStore;

}  // namespace

const AppLogger& PocketTtsSynthesizer::logger() {
  static const AppLogger instance("PocketTtsSynthesizer");
  return instance;
}

PocketTtsSynthesizer::Context::Scope::Scope(std::shared_ptr<PocketTtsModelStore> store)
    : previous_(std::exchange(boundStore, std::move(store))) {}

PocketTtsSynthesizer::Context::Scope::~Scope() { boundStore = std::move(previous_); }

std::shared_ptr<PocketTtsModelStore> PocketTtsSynthesizer::Context::modelStore() { return boundStore; }

std::shared_ptr<PocketTtsModelStore> PocketTtsSynthesizer::requireModelStore() {
  std::shared_ptr<PocketTtsModelStore> store = boundStore;
  if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
  return store;
}

}  // namespace kestrelvox

#include "talvex/ui/models/talvex_signals.h"

#include <utility>

#include "platform/sys/bundle.h"
#include "platform/sys/defaults_store.h"
#include "platform/sys/system_stats.h"
#include "talvex/core/serial_worker.h"
#include "talvex/telemetry/orvanta_client.h"
#include "talvex/telemetry/orvanta_configuration.h"
#include "talvex/telemetry/telemetry_preferences.h"
#include "talvex/telemetry/telemetry_session.h"

namespace talvex {

// What the queued tasks read when they run: the client, and the live values
// of the two things they re-check, mirrored from the main thread.
struct TalvexSignals::ClientState {
  std::shared_ptr<TelemetryClient> client;
  std::atomic<bool> enabled{false};
  std::atomic<std::int64_t> preferenceRevision{0};

  // The consent the task was queued under still holds.
  bool current(std::int64_t revision) const { return enabled && preferenceRevision == revision; }
};

// One thread running the queued client work in order. Work still queued when
// it is destroyed is dropped: unsent events are lost at the end of a run.
class TalvexSignals::ClientWorker : public SerialWorker {};

namespace {

std::string textOr(const platform::sys::Bundle& bundle, std::string_view key, std::string_view fallback) {
  return bundle.infoString(key).value_or(std::string(fallback));
}

}  // namespace

TalvexSignals& TalvexSignals::shared() {
  static TalvexSignals instance(platform::sys::Bundle::main(), platform::sys::DefaultsStore::standard());
  return instance;
}

TalvexSignals::TalvexSignals(const platform::sys::Bundle& bundle, platform::sys::DefaultsStore& defaults,
                             std::shared_ptr<TelemetryClient> client, ClientQueue clientQueue)
    : enabled_(false),
      locationEnabled_(false),
      defaults_(defaults),
      state_(std::make_shared<ClientState>()),
      clientQueue_(std::move(clientQueue)) {
  currentBuild_ = textOr(bundle, "CFBundleVersion", "");

  const auto preferences = TelemetryPreferences::load(defaults_);
  enabled_.set(preferences.usage);
  locationEnabled_.set(preferences.city);
  state_->enabled = preferences.usage;

  auto configuration = OrvantaConfiguration::create(textOr(bundle, "TalvexOrvantaEndpoint", ""),
                                                    textOr(bundle, "TalvexOrvantaKey", ""));
  configured_ = configuration.has_value();
  context_ = makeContext(bundle, platform::sys::readHostFacts().physicalMemoryBytes);

  state_->client = client ? std::move(client) : std::make_shared<OrvantaClient>(std::move(configuration), context_);
  telemetrySession_ = std::make_unique<TelemetrySession>(defaults_, context_.app);
  // Clears a marker and a pending update left by a run that had telemetry on.
  if (!preferences.usage || !configured_) telemetrySession_->setEnabled(false);

  supportAppName_ = textOr(bundle, "CFBundleDisplayName", textOr(bundle, "CFBundleName", "Talvex"));

  if (!clientQueue_) worker_ = std::make_unique<ClientWorker>();
}

TalvexSignals::~TalvexSignals() = default;

AppSignalContext TalvexSignals::makeContext(const platform::sys::Bundle& bundle, std::uint64_t physicalMemoryBytes) {
  return AppSignalContext{
      .app = bundle.identifier().value_or("talvex"),
      .release = textOr(bundle, "CFBundleShortVersionString", "0") + "+" + textOr(bundle, "CFBundleVersion", "0"),
      .os = platform::sys::kernelVersion(),
      .architecture = std::string(platform::sys::buildArchitecture()),
      .memoryClass = std::string(memoryClass(physicalMemoryBytes)),
  };
}

std::string_view TalvexSignals::memoryClass(std::uint64_t physicalMemoryBytes) {
  const std::uint64_t gibibytes = physicalMemoryBytes >> 30;
  if (gibibytes < 9) return "up_to_8GB";
  if (gibibytes < 17) return "up_to_16GB";
  if (gibibytes < 33) return "up_to_32GB";
  return "over_32GB";
}

void TalvexSignals::enqueue(Task task) {
  if (clientQueue_) {
    clientQueue_(std::move(task));
  } else {
    worker_->post(std::move(task));
  }
}

std::string TalvexSignals::installation() { return installationIdentifier(defaults_); }

void TalvexSignals::start() {
  if (started_) return;
  started_ = true;
  const bool unclean = telemetrySession_->start(enabled_.get() && configured_);
  track(TalvexEvent::appOpened);
  if (unclean) track(TalvexEvent::appUncleanExit);
  // Consumed at every start, so a recorded update is reported at most once.
  if (telemetrySession_->consumeUpdateInstallation(currentBuild_)) track(TalvexEvent::updateInstalled);
}

void TalvexSignals::track(TalvexEvent event) {
  if (!enabled_.get() || !configured_) return;
  const std::int64_t revision = state_->preferenceRevision;
  std::string identifier = installation();
  const bool location = locationEnabled_.get();
  enqueue([state = state_, revision, identifier = std::move(identifier), location, event] {
    if (!state->current(revision)) return;
    state->client->setConsent(true, identifier, location);
    if (!state->current(revision)) return;
    state->client->event(event);
  });
}

void TalvexSignals::setEnabled(bool enabled) {
  const std::int64_t revision = ++state_->preferenceRevision;
  state_->enabled = enabled;
  defaults_.setBool(TelemetryPreferences::usageKey, enabled);
  std::optional<std::string> identifier;
  if (enabled) {
    telemetrySession_->setEnabled(configured_);
    identifier = installation();
  } else {
    telemetrySession_->setEnabled(false);
    // Forgotten, so that a later consent starts with a new identifier.
    defaults_.remove(kInstallationKey);
  }
  const bool location = locationEnabled_.get();
  enabled_.set(enabled);
  enqueue([state = state_, revision, enabled, identifier = std::move(identifier), location] {
    if (!enabled) {
      state->client->setConsent(false, std::nullopt, false);
      return;
    }
    // Without a configuration the client drops the event itself.
    if (state->preferenceRevision != revision) return;
    state->client->setConsent(true, identifier, location);
    if (state->preferenceRevision != revision) return;
    state->client->event(TalvexEvent::appOpened);
  });
}

void TalvexSignals::setLocationEnabled(bool enabled) {
  const std::int64_t revision = ++state_->preferenceRevision;
  defaults_.setBool(TelemetryPreferences::cityKey, enabled);
  const bool usage = enabled_.get();
  std::optional<std::string> identifier;
  if (usage) identifier = installation();
  locationEnabled_.set(enabled);
  enqueue([state = state_, revision, usage, identifier = std::move(identifier), enabled] {
    // The revocation empties the client's queue, so what waits there was
    // recorded under the old city choice and is not sent with it.
    state->client->setConsent(false, std::nullopt, false);
    if (state->preferenceRevision != revision) return;
    state->client->setConsent(usage, identifier, enabled);
  });
}

bool TalvexSignals::feedback(std::string_view message, bool bug, std::stop_token token) {
  return state_->client->feedback(message, bug, std::move(token));
}

void TalvexSignals::showSupport(bool bug) {
  feedbackIsBug_.set(bug);
  if (presenter_ != nullptr) presenter_->presentSupport(supportAppName_);
}

std::string TalvexSignals::reviewedMetadata() const {
  return "App: " + context_.app + "\nRelease: " + context_.release + "\nLinux: " + context_.os +
         "\nArchitecture: " + context_.architecture + "\nMemory class: " + context_.memoryClass;
}

void TalvexSignals::recordUpdateInstallation(std::string_view version) {
  telemetrySession_->recordUpdateInstallation(version);
}

void TalvexSignals::clearUpdateInstallation() { telemetrySession_->clearUpdateInstallation(); }

void TalvexSignals::applicationWillTerminate() { telemetrySession_->finish(); }

void TalvexSignals::applicationDidNotTerminate() { telemetrySession_->resume(); }

}  // namespace talvex

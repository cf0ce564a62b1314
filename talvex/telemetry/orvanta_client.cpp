#include "talvex/telemetry/orvanta_client.h"

#include <array>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "kestrelvox/shared/text/unicode_text.h"
#include "platform/sys/json_text.h"

namespace talvex {
namespace {

using nlohmann::json;

constexpr std::size_t kMaximumFeedbackUnits = 2000;

void appendPadded(std::string& out, long value, int width) {
  std::array<char, 24> digits{};
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  (void)error;
  for (auto length = end - digits.data(); length < width; ++length) out += '0';
  out.append(digits.data(), end);
}

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds.
std::string timestampNow() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss time(now - day);
  std::string text;
  appendPadded(text, static_cast<int>(date.year()), 4);
  text += '-';
  appendPadded(text, static_cast<long>(static_cast<unsigned>(date.month())), 2);
  text += '-';
  appendPadded(text, static_cast<long>(static_cast<unsigned>(date.day())), 2);
  text += 'T';
  appendPadded(text, time.hours().count(), 2);
  text += ':';
  appendPadded(text, time.minutes().count(), 2);
  text += ':';
  appendPadded(text, static_cast<long>(time.seconds().count()), 2);
  text += 'Z';
  return text;
}

// The base of every message: "source", "release", "timestamp" and "metadata".
json envelope(const AppSignalContext& context) {
  json metadata = json::object();
  for (const auto& [key, value] : context.metadata()) metadata[key] = value;
  return json{{"source", context.app}, {"release", context.release}, {"timestamp", timestampNow()},
              {"metadata", std::move(metadata)}};
}

// Compact UTF-8 JSON with "/" written "\/". A "/" can only occur inside a
// string in JSON text, so replacing it in the dump escapes exactly those.
// Nothing when the message holds text that is not UTF-8.
std::optional<std::string> serialize(const json& message) {
  std::string text;
  try {
    text = platform::sys::dumpJson(message);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

struct OrvantaClient::Worker {
  std::jthread thread;
  bool finished = false;  // guarded by the client's mutex
};

OrvantaClient::OrvantaClient(std::optional<OrvantaConfiguration> configuration, AppSignalContext context,
                             std::optional<platform::net::SessionConfiguration> session)
    : configuration_(std::move(configuration)),
      context_(std::move(context)),
      session_(session ? std::move(*session) : defaultSession()) {}

OrvantaClient::~OrvantaClient() {
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    queue_.clear();
    if (worker_) workers.push_back(std::move(worker_));
    for (auto& worker : retired_) workers.push_back(std::move(worker));
    retired_.clear();
    for (auto& worker : workers) worker->thread.request_stop();
  }
  workers.clear();  // joins, without the mutex the workers need to end
}

platform::net::SessionConfiguration OrvantaClient::defaultSession() {
  platform::net::SessionConfiguration session;
  session.idleTimeout = std::chrono::duration<double>(10.0);
  session.transferTimeout = std::chrono::duration<double>(15.0);
  session.maximumRedirects = 0;
  return session;
}

void OrvantaClient::setConsent(bool consent, std::optional<std::string> installationID, bool location) {
  std::lock_guard lock(mutex_);
  if (consent) {
    consent_ = true;
    locationConsent_ = location;
    installation_ = std::move(installationID);
    return;
  }
  consent_ = false;
  locationConsent_ = false;
  installation_.reset();
  ++generation_;
  queue_.clear();
  if (worker_) {
    worker_->thread.request_stop();
    retired_.push_back(std::move(worker_));
  }
}

void OrvantaClient::event(TalvexEvent event) {
  std::lock_guard lock(mutex_);
  if (!consent_ || !configuration_ || !installation_) return;
  json message = envelope(context_);
  json metadata = json::object();
  for (const auto& [key, value] : context_.metadata()) metadata[key] = value;
  metadata["installation_id"] = *installation_;
  metadata["location_opt_in"] = locationConsent_;
  message["metadata"] = std::move(metadata);
  message["name"] = std::string(toString(event));
  message["properties"] = json::object();
  auto body = serialize(message);
  if (!body) return;
  if (queue_.size() >= maximumQueuedEvents) queue_.pop_front();
  queue_.push_back(std::move(*body));
  if (!worker_) startWorker();
}

std::size_t OrvantaClient::pendingCount() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void OrvantaClient::startWorker() {
  // Finished workers hold the mutex no more, so joining them here is quick.
  std::erase_if(retired_, [](const std::unique_ptr<Worker>& worker) {
    if (!worker->finished) return false;
    worker->thread.join();
    return true;
  });
  auto worker = std::make_unique<Worker>();
  Worker* self = worker.get();
  const std::int64_t generation = generation_;
  worker->thread = std::jthread([this, self, generation](std::stop_token token) { drain(generation, self, token); });
  worker_ = std::move(worker);
}

void OrvantaClient::drain(std::int64_t generation, Worker* self, std::stop_token token) {
  std::unique_lock lock(mutex_);
  while (consent_ && generation == generation_ && !token.stop_requested() && !queue_.empty()) {
    const std::string message = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    send(message, "v1/events", token);  // whatever the outcome, the message is gone
    lock.lock();
  }
  // The check above and this happen under one lock, so an event recorded
  // meanwhile either was sent or finds no worker and starts one. A worker
  // of an earlier generation leaves the newer worker alone.
  if (generation == generation_ && worker_.get() == self) retired_.push_back(std::move(worker_));
  self->finished = true;
}

bool OrvantaClient::feedback(std::string_view message, bool bug, std::stop_token token) {
  const std::string_view trimmed = kestrelvox::trimUnicodeWhitespace(message);
  if (trimmed.empty() || kestrelvox::utf16Length(trimmed) > kMaximumFeedbackUnits) return false;
  json body = envelope(context_);
  body["message"] = std::string(trimmed);
  body["category"] = bug ? "bug" : "feedback";
  const auto text = serialize(body);
  if (!text) return false;
  return send(*text, "v1/feedback", token);
}

bool OrvantaClient::send(const std::string& body, std::string_view path, std::stop_token token) const {
  if (!configuration_ || token.stop_requested()) return false;
  platform::net::HttpRequest request;
  request.url = configuration_->address(path);
  request.method = "POST";
  request.body = body;
  request.timeout = std::chrono::duration<double>(60.0);
  request.headers.set("Authorization", "Bearer " + configuration_->key());
  request.headers.set("Content-Type", "application/json");
  try {
    platform::net::HttpTransfer transfer(std::move(request), session_);
    platform::net::HttpTransfer::Handlers handlers;
    handlers.onResponse = [](const platform::net::HttpResponse&) { return false; };  // the body is not read
    const auto response = transfer.run(handlers, token);
    return response.statusCode >= 200 && response.statusCode <= 299;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace talvex

#include "platform/audio/pulse/pulse_sources.h"

#include <pulse/introspect.h>

#include <mutex>

namespace platform::audio {

namespace {

struct SourceAnswer {
  PulseMainLoop* loop;
  bool finished = false;
  std::optional<PulseSource> source = std::nullopt;
};

void takeSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* answer = static_cast<SourceAnswer*>(userdata);
  if (eol == 0 && info != nullptr) {
    answer->source = PulseSource{
        .index = info->index,
        .name = info->name != nullptr ? info->name : "",
        .description = info->description != nullptr ? info->description : "",
        .muted = info->mute != 0,
    };
    return;
  }
  // The end of the list, or an error such as no such source.
  answer->finished = true;
  answer->loop->signal();
}

std::optional<PulseSource> askSource(const std::function<pa_operation*(pa_context*, SourceAnswer*)>& start,
                                     PulseMainLoop::Clock::duration timeLimit) {
  PulseMainLoop& loop = PulseMainLoop::shared();
  const auto deadline = pulseDeadline(timeLimit);
  std::lock_guard lock(loop);
  SourceAnswer answer{.loop = &loop};
  const bool finished = loop.request(
      [&](pa_context* context) {
        answer.finished = false;
        answer.source.reset();
        return start(context, &answer);
      },
      [&] { return answer.finished; }, deadline);
  if (!finished) return std::nullopt;
  return answer.source;
}

}  // namespace

std::optional<std::string> pulseDefaultSourceName(PulseMainLoop::Clock::duration timeLimit) {
  struct Answer {
    PulseMainLoop* loop;
    bool finished = false;
    std::optional<std::string> name = std::nullopt;
  };
  PulseMainLoop& loop = PulseMainLoop::shared();
  const auto deadline = pulseDeadline(timeLimit);
  std::lock_guard lock(loop);
  Answer answer{.loop = &loop};
  const bool finished = loop.request(
      [&](pa_context* context) {
        answer.finished = false;
        answer.name.reset();
        return pa_context_get_server_info(
            context,
            [](pa_context*, const pa_server_info* info, void* userdata) {
              auto* answer = static_cast<Answer*>(userdata);
              if (info != nullptr) answer->name = info->default_source_name != nullptr ? info->default_source_name : "";
              answer->finished = true;
              answer->loop->signal();
            },
            &answer);
      },
      [&] { return answer.finished; }, deadline);
  if (!finished) return std::nullopt;
  return answer.name;
}

std::optional<PulseSource> pulseSource(std::uint32_t index, PulseMainLoop::Clock::duration timeLimit) {
  if (index == PA_INVALID_INDEX) return std::nullopt;
  return askSource(
      [index](pa_context* context, SourceAnswer* answer) {
        return pa_context_get_source_info_by_index(context, index, takeSource, answer);
      },
      timeLimit);
}

std::optional<PulseSource> pulseSource(std::string_view name, PulseMainLoop::Clock::duration timeLimit) {
  if (name.empty()) return std::nullopt;
  const std::string terminated(name);
  return askSource(
      [&terminated](pa_context* context, SourceAnswer* answer) {
        return pa_context_get_source_info_by_name(context, terminated.c_str(), takeSource, answer);
      },
      timeLimit);
}

bool pulseSetSourceMute(std::uint32_t index, bool muted, PulseMainLoop::Clock::duration timeLimit) {
  if (index == PA_INVALID_INDEX) return false;
  struct Answer {
    PulseMainLoop* loop;
    bool finished = false;
    bool success = false;
  };
  PulseMainLoop& loop = PulseMainLoop::shared();
  const auto deadline = pulseDeadline(timeLimit);
  std::lock_guard lock(loop);
  Answer answer{.loop = &loop};
  const bool finished = loop.request(
      [&](pa_context* context) {
        answer.finished = false;
        answer.success = false;
        return pa_context_set_source_mute_by_index(
            context, index, muted ? 1 : 0,
            [](pa_context*, int success, void* userdata) {
              auto* answer = static_cast<Answer*>(userdata);
              answer->success = success != 0;
              answer->finished = true;
              answer->loop->signal();
            },
            &answer);
      },
      [&] { return answer.finished; }, deadline);
  return finished && answer.success;
}

}  // namespace platform::audio

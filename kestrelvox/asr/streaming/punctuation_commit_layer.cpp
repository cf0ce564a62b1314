#include "kestrelvox/asr/streaming/punctuation_commit_layer.h"

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "kestrelvox/shared/text/unicode_text.h"
#include "platform/sys/durations.h"

namespace kestrelvox {

namespace commit_layer_detail {

bool isAsciiText(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The form in which marks are looked up, so that canonically equivalent
// characters find each other. ASCII has no other canonical form.
std::string markKey(std::string_view character) {
  return isAsciiText(character) ? std::string(character) : normalizeNFC(character);
}

// A character counts as white space by its first scalar, so a line break
// ("\r\n" is one character) counts as well.
bool isWhitespaceCharacter(std::string_view character) {
  if (character.empty()) return false;
  const auto lead = static_cast<unsigned char>(character.front());
  if (lead < 0x80) return isUnicodeWhitespace(lead);
  const std::u32string scalars = unicodeScalars(character);
  return !scalars.empty() && isUnicodeWhitespace(scalars.front());
}

bool isValidUtf8(std::string_view text) { return utf8FromScalars(unicodeScalars(text)) == text; }

std::string joinCharacters(const std::vector<std::string>& characters, std::size_t begin, std::size_t end) {
  std::size_t size = 0;
  for (std::size_t i = begin; i < end; ++i) size += characters[i].size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = begin; i < end; ++i) out += characters[i];
  return out;
}

}  // namespace commit_layer_detail

namespace cld = commit_layer_detail;

CommitReason CommitReason::punctuation(std::string mark) { return {Kind::punctuation, std::move(mark)}; }
CommitReason CommitReason::debounceTimeout() { return {Kind::debounceTimeout, {}}; }
CommitReason CommitReason::manualCommit() { return {Kind::manualCommit, {}}; }
CommitReason CommitReason::endOfUtterance() { return {Kind::endOfUtterance, {}}; }

bool operator==(const CommitReason& a, const CommitReason& b) {
  if (a.kind != b.kind) return false;
  return a.kind != CommitReason::Kind::punctuation || canonicallyEqual(a.mark, b.mark);
}

// The layer's state. The operations and the debounce thread's commit lock the
// one recursive mutex, so a callback may call back into the layer from the
// thread it runs on.
struct PunctuationCommitLayer::Core {
  std::optional<std::chrono::steady_clock::duration> debounceWait;  // none: never expires
  std::set<std::string> markKeys;
  bool commitOnTimeout = false;

  std::recursive_mutex mutex;
  std::string committedText;
  // The last character of `committedText`: the joining rule looks at it, and
  // keeping it spares a pass over the whole committed text on every update.
  std::string committedTail;
  std::string ghostText;
  std::uint64_t debounceGeneration = 0;
  std::shared_ptr<const UpdateCallback> updateCallback;

  bool needsSeparator() const {
    return !committedText.empty() && !cld::isWhitespaceCharacter(committedTail);
  }

  std::string totalText() const {
    if (ghostText.empty()) return committedText;
    std::string total;
    total.reserve(committedText.size() + 1 + ghostText.size());
    total += committedText;
    if (needsSeparator()) total += ' ';
    total += ghostText;
    return total;
  }

  void commit(std::string_view addition) {
    if (addition.empty()) return;
    // The last character of the joined text starts no earlier than the old
    // last character (a boundary before it stays a boundary whatever
    // follows), so clustering that suffix finds it.
    std::string suffix = committedTail;
    if (needsSeparator()) {
      committedText += ' ';
      suffix += ' ';
    }
    committedText += addition;
    suffix += addition;
    std::vector<std::string> characters = graphemeClusters(suffix);
    committedTail = characters.empty() ? std::string() : std::move(characters.back());
  }

  CommitLayerUpdate makeUpdate(std::optional<CommitReason> reason) const {
    return {committedText, ghostText, totalText(), std::move(reason), std::chrono::system_clock::now()};
  }

  void report(const CommitLayerUpdate& update) const {
    // A copy of the pointer, so that a callback that replaces itself keeps
    // running on a live object.
    const std::shared_ptr<const UpdateCallback> callback = updateCallback;
    if (callback && *callback) (*callback)(update);
  }

  void commitOnExpiry(std::uint64_t generation) {
    std::lock_guard lock(mutex);
    if (generation != debounceGeneration || ghostText.empty()) return;
    commit(ghostText);
    ghostText.clear();
    report(makeUpdate(CommitReason::debounceTimeout()));
  }
};

// One thread per layer, started with the first timer, that waits for the
// armed deadline. It holds the layer's state only weakly; what it shares
// strongly is its own small control block, which outlives a thread that had
// to be detached because the layer was destroyed on it.
class PunctuationCommitLayer::Debouncer {
 public:
  explicit Debouncer(std::weak_ptr<Core> core) : core_(std::move(core)) {}

  ~Debouncer() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(control_->mutex);
      control_->stopped = true;
    }
    control_->wake.notify_all();
    // A callback that destroys the layer runs on this very thread.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // `deadline` absent: the timer never expires.
  void arm(std::uint64_t generation, std::optional<std::chrono::steady_clock::time_point> deadline) {
    {
      std::lock_guard lock(control_->mutex);
      control_->pending = Pending{generation, deadline};
    }
    if (!thread_.joinable()) {
      thread_ = std::thread(run, control_, core_);
    } else {
      control_->wake.notify_all();
    }
  }

  void disarm() {
    std::lock_guard lock(control_->mutex);
    // Nothing to wake: a thread that finds its timer gone, or replaced, only
    // waits again.
    control_->pending.reset();
  }

 private:
  struct Pending {
    std::uint64_t generation = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  struct Control {
    std::mutex mutex;
    std::condition_variable wake;
    std::optional<Pending> pending;
    bool stopped = false;
  };

  static void run(std::shared_ptr<Control> control, std::weak_ptr<Core> weakCore) {
    std::unique_lock lock(control->mutex);
    while (!control->stopped) {
      if (!control->pending) {
        control->wake.wait(lock);
        continue;
      }
      const Pending timer = *control->pending;
      const auto changed = [&] {
        return control->stopped || !control->pending || control->pending->generation != timer.generation;
      };
      if (!timer.deadline) {
        control->wake.wait(lock, changed);
        continue;
      }
      if (control->wake.wait_until(lock, *timer.deadline, changed)) continue;
      control->pending.reset();
      lock.unlock();
      // The generation check under the layer's lock is what voids a timer
      // that a later operation cancelled after it expired here.
      if (const std::shared_ptr<Core> core = weakCore.lock()) core->commitOnExpiry(timer.generation);
      lock.lock();
    }
  }

  std::weak_ptr<Core> core_;
  std::shared_ptr<Control> control_ = std::make_shared<Control>();
  std::thread thread_;
};

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout)
    : core_(std::make_shared<Core>()) {
  if (!std::isfinite(debounceTimeout) || debounceTimeout < 0) {
    throw std::invalid_argument("PunctuationCommitLayer: debounceTimeout must be a finite, non-negative number of seconds");
  }
  // 2^64 nanoseconds, the longest wait a 64-bit nanosecond count can hold.
  if (debounceTimeout * 1e9 >= 18446744073709551616.0) {
    throw std::invalid_argument("PunctuationCommitLayer: debounceTimeout is too long to express in 64-bit nanoseconds");
  }
  for (const std::string& mark : punctuationMarks) {
    if (!cld::isValidUtf8(mark) || graphemeCount(mark) != 1) {
      throw std::invalid_argument("PunctuationCommitLayer: a punctuation mark must be exactly one character");
    }
    core_->markKeys.insert(cld::markKey(mark));
  }
  core_->debounceWait = platform::sys::durationFromSeconds(debounceTimeout);
  core_->commitOnTimeout = commitOnTimeout;
  debouncer_ = std::make_unique<Debouncer>(core_);
}

PunctuationCommitLayer::~PunctuationCommitLayer() = default;

void PunctuationCommitLayer::cancelTimerLocked() {
  ++core_->debounceGeneration;
  debouncer_->disarm();
}

void PunctuationCommitLayer::startTimerLocked() {
  cancelTimerLocked();
  // A timer that may not commit would only ever end without effect.
  if (!core_->commitOnTimeout) return;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (core_->debounceWait) deadline = std::chrono::steady_clock::now() + *core_->debounceWait;
  debouncer_->arm(core_->debounceGeneration, deadline);
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(std::string_view text) {
  Core& core = *core_;
  std::lock_guard lock(core.mutex);
  cancelTimerLocked();

  const std::vector<std::string> characters = graphemeClusters(text);
  const std::size_t count = characters.size();
  std::size_t markAt = count;
  for (std::size_t i = count; i-- > 0;) {
    if (core.markKeys.count(cld::markKey(characters[i])) != 0) {
      markAt = i;
      break;
    }
  }

  CommitLayerUpdate update;
  if (markAt < count) {
    std::size_t ghostStart = markAt + 1;
    while (ghostStart < count && cld::isWhitespaceCharacter(characters[ghostStart])) ++ghostStart;
    std::string chunk = cld::joinCharacters(characters, 0, ghostStart);
    if (ghostStart == markAt + 1) chunk += ' ';
    core.commit(chunk);
    core.ghostText = cld::joinCharacters(characters, ghostStart, count);
    // A ghost left behind by punctuation gets no timer: only a partial
    // result without a mark starts one.
    update = core.makeUpdate(CommitReason::punctuation(characters[markAt]));
  } else {
    core.ghostText = cld::joinCharacters(characters, 0, count);
    startTimerLocked();
    update = core.makeUpdate(std::nullopt);
  }
  core.report(update);
  return update;
}

CommitLayerUpdate PunctuationCommitLayer::commitGhost(CommitReason reason) {
  Core& core = *core_;
  std::lock_guard lock(core.mutex);
  cancelTimerLocked();
  core.commit(core.ghostText);
  core.ghostText.clear();
  CommitLayerUpdate update = core.makeUpdate(std::move(reason));
  core.report(update);
  return update;
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() { return commitGhost(CommitReason::endOfUtterance()); }

CommitLayerUpdate PunctuationCommitLayer::manualCommit() { return commitGhost(CommitReason::manualCommit()); }

void PunctuationCommitLayer::reset() {
  Core& core = *core_;
  std::lock_guard lock(core.mutex);
  cancelTimerLocked();
  core.committedText.clear();
  core.committedTail.clear();
  core.ghostText.clear();
  core.report(core.makeUpdate(std::nullopt));
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
  std::lock_guard lock(core_->mutex);
  core_->updateCallback = callback ? std::make_shared<const UpdateCallback>(std::move(callback)) : nullptr;
}

}  // namespace kestrelvox

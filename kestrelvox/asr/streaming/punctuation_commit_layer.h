#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// Splits a live transcript into committed text, which never changes again,
// and ghost text, the tentative tail that the recognizer's next hypothesis
// may replace, so that a display does not flicker as the recognizer revises
// its latest words. The layer works on text only; the caller feeds it the
// recognizer's current hypothesis for the words not yet committed.
namespace kestrelvox {

// Why an update committed text. A character (`mark`) is one user-perceived
// character (an extended grapheme cluster) in UTF-8.
struct CommitReason {
  enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };

  Kind kind = Kind::manualCommit;
  // The mark that committed, for `punctuation`; empty otherwise.
  std::string mark;

  static CommitReason punctuation(std::string mark);
  static CommitReason debounceTimeout();
  static CommitReason manualCommit();
  static CommitReason endOfUtterance();

  // Marks compare as the user sees them: canonically equivalent marks (a
  // precomposed character and its decomposed form) are equal.
  friend bool operator==(const CommitReason& a, const CommitReason& b);
};

struct CommitLayerUpdate {
  // All text committed so far.
  std::string committedText;
  // The tentative tail.
  std::string ghostText;
  // What a display shows: the committed text joined with the ghost text.
  std::string totalText;
  // Absent when the update committed nothing (a plain partial result, a reset).
  std::optional<CommitReason> lastCommitReason;
  // Wall-clock time at which the update was made.
  std::chrono::system_clock::time_point timestamp;
};

// Commits text when a configured punctuation mark appears in a partial
// result, when the caller reports an end of utterance or asks for a commit,
// and, when `commitOnTimeout` is set, when a partial result without a mark
// stays unchanged for `debounceTimeout` seconds.
//
// Thread-safe: operations are serialized, and a timeout commit made by the
// layer's debounce thread is serialized with them. The update callback is
// called after the state change and before the operation returns (for a
// timeout commit, on the debounce thread), with the layer's operations held
// off so that updates arrive in order; the callback may call back into the
// layer. A pending timeout never keeps the layer's state alive, and
// destroying the layer voids it.
class PunctuationCommitLayer {
 public:
  using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

  // Throws std::invalid_argument when `debounceTimeout` is not a number,
  // infinite, negative, or too long to express in 64-bit nanoseconds (2^64 ns
  // and more), and when a mark is not exactly one character of valid UTF-8.
  PunctuationCommitLayer(double debounceTimeout, std::set<std::string> punctuationMarks, bool commitOnTimeout);
  ~PunctuationCommitLayer();

  PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
  PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

  // `text` is the recognizer's current hypothesis for the uncommitted words,
  // in UTF-8 (an invalid sequence becomes U+FFFD). Commits through the last
  // mark of the set, or else replaces the ghost text and restarts the
  // debounce timer.
  CommitLayerUpdate processPartialText(std::string_view text);
  // Commit the ghost text, if any; the update carries the reason even when
  // there was nothing to commit.
  CommitLayerUpdate processEOU();
  CommitLayerUpdate manualCommit();
  // Starts another transcript: both texts empty, a pending timeout voided.
  void reset();
  // Replaces any earlier callback; reports nothing itself.
  void setUpdateCallback(UpdateCallback callback);

 private:
  struct Core;
  class Debouncer;

  void cancelTimerLocked();
  void startTimerLocked();
  CommitLayerUpdate commitGhost(CommitReason reason);

  std::shared_ptr<Core> core_;
  // Declared after `core_` so that the debounce thread stops before the state
  // goes.
  std::unique_ptr<Debouncer> debouncer_;
};

}  // namespace kestrelvox

#include "kestrelvox/diarizer/diarizer_timeline/diarizer_speaker.h"

#include <string>
#include <utility>

namespace kestrelvox {

namespace {

float durationOf(const std::vector<DiarizerSegment>& segments) {
  float total = 0;
  for (const auto& segment : segments) total += segment.duration();
  return total;
}

std::int64_t framesOf(const std::vector<DiarizerSegment>& segments) {
  std::int64_t total = 0;
  for (const auto& segment : segments) total += segment.length();
  return total;
}

std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& segments) {
  if (segments.empty()) return std::nullopt;
  DiarizerSegment last = std::move(segments.back());
  segments.pop_back();
  return last;
}

}  // namespace

DiarizerSpeaker::DiarizerSpeaker(Uuid id, std::int64_t index, std::optional<std::string> name)
    : id_(id), name_(std::move(name)), index_(index) {}

DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : id_(Uuid::random()),
      name_(snapshot.name),
      index_(snapshot.index),
      finalized_(snapshot.finalizedSegments),
      tentative_(snapshot.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const {
  std::lock_guard guard(mutex_);
  return name_;
}
void DiarizerSpeaker::setName(std::optional<std::string> name) {
  std::lock_guard guard(mutex_);
  name_ = std::move(name);
}
void DiarizerSpeaker::modifyName(const std::function<void(std::optional<std::string>&)>& change) {
  std::lock_guard guard(mutex_);
  change(name_);
}
std::int64_t DiarizerSpeaker::index() const {
  std::lock_guard guard(mutex_);
  return index_;
}
void DiarizerSpeaker::setIndex(std::int64_t index) {
  std::lock_guard guard(mutex_);
  index_ = index;
}
void DiarizerSpeaker::modifyIndex(const std::function<void(std::int64_t&)>& change) {
  std::lock_guard guard(mutex_);
  change(index_);
}

std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
  std::lock_guard guard(mutex_);
  return finalized_;
}
void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
  std::lock_guard guard(mutex_);
  finalized_ = std::move(segments);
}
void DiarizerSpeaker::modifyFinalizedSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change) {
  auto segments = finalizedSegments();
  change(segments);
  setFinalizedSegments(std::move(segments));
}
std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
  std::lock_guard guard(mutex_);
  return tentative_;
}
void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
  std::lock_guard guard(mutex_);
  tentative_ = std::move(segments);
}
void DiarizerSpeaker::modifyTentativeSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change) {
  auto segments = tentativeSegments();
  change(segments);
  setTentativeSegments(std::move(segments));
}

std::string DiarizerSpeaker::description() const {
  std::lock_guard guard(mutex_);
  return name_ ? *name_ : "Speaker " + std::to_string(index_);
}
bool DiarizerSpeaker::hasSegments() const {
  std::lock_guard guard(mutex_);
  return !finalized_.empty() || !tentative_.empty();
}
std::int64_t DiarizerSpeaker::segmentCount() const {
  std::lock_guard guard(mutex_);
  return static_cast<std::int64_t>(finalized_.size() + tentative_.size());
}
std::int64_t DiarizerSpeaker::finalizedSegmentCount() const {
  std::lock_guard guard(mutex_);
  return static_cast<std::int64_t>(finalized_.size());
}
std::int64_t DiarizerSpeaker::tentativeSegmentCount() const {
  std::lock_guard guard(mutex_);
  return static_cast<std::int64_t>(tentative_.size());
}
std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
  std::lock_guard guard(mutex_);
  if (!tentative_.empty()) return tentative_.back();
  if (!finalized_.empty()) return finalized_.back();
  return std::nullopt;
}
float DiarizerSpeaker::speechDuration() const {
  std::lock_guard guard(mutex_);
  return durationOf(finalized_) + durationOf(tentative_);
}
float DiarizerSpeaker::finalizedSpeechDuration() const {
  std::lock_guard guard(mutex_);
  return durationOf(finalized_);
}
float DiarizerSpeaker::tentativeSpeechDuration() const {
  std::lock_guard guard(mutex_);
  return durationOf(tentative_);
}
std::int64_t DiarizerSpeaker::numSpeechFrames() const {
  std::lock_guard guard(mutex_);
  return framesOf(finalized_) + framesOf(tentative_);
}
std::int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
  std::lock_guard guard(mutex_);
  return framesOf(finalized_);
}
std::int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
  std::lock_guard guard(mutex_);
  return framesOf(tentative_);
}

void DiarizerSpeaker::rename(std::optional<std::string> name) { setName(std::move(name)); }
void DiarizerSpeaker::reassign(std::int64_t toSlot) { setIndex(toSlot); }

void DiarizerSpeaker::finalize() {
  std::lock_guard guard(mutex_);
  finalized_.insert(finalized_.end(), tentative_.begin(), tentative_.end());
  tentative_.clear();
}

void DiarizerSpeaker::reset() {
  std::lock_guard guard(mutex_);
  finalized_.clear();
  tentative_.clear();
}

void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
  std::lock_guard guard(mutex_);
  index_ = snapshot.index;
  finalized_ = snapshot.finalizedSegments;
  tentative_ = snapshot.tentativeSegments;
  if (!keepingName) name_ = snapshot.name;
}

DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
  std::lock_guard guard(mutex_);
  return Snapshot{name_, index_, finalized_, tentative_};
}

void DiarizerSpeaker::clearTentative(bool /*keepingCapacity*/) {
  std::lock_guard guard(mutex_);
  tentative_.clear();
}
void DiarizerSpeaker::appendTentative(const DiarizerSegment& segment) {
  std::lock_guard guard(mutex_);
  tentative_.push_back(segment);
}
void DiarizerSpeaker::appendFinalized(const DiarizerSegment& segment) {
  std::lock_guard guard(mutex_);
  finalized_.push_back(segment);
}
void DiarizerSpeaker::append(const DiarizerSegment& segment) {
  std::lock_guard guard(mutex_);
  (segment.isFinalized ? finalized_ : tentative_).push_back(segment);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
  std::lock_guard guard(mutex_);
  return popBack(tentative_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
  std::lock_guard guard(mutex_);
  return popBack(finalized_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
  std::lock_guard guard(mutex_);
  return popBack(fromFinalized ? finalized_ : tentative_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
  std::lock_guard guard(mutex_);
  return popBack(tentative_.empty() ? finalized_ : tentative_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(
    const std::function<bool(const DiarizerSegment&)>& predicate) {
  std::lock_guard guard(mutex_);
  auto& list = tentative_.empty() ? finalized_ : tentative_;
  if (list.empty() || !predicate(list.back())) return std::nullopt;
  return popBack(list);
}

}  // namespace kestrelvox

#include "kestrelvox/diarizer/ls_eend/ls_eend_feature_provider.h"

#include <algorithm>
#include <utility>

namespace kestrelvox {

namespace {

constexpr float kLog10Scale = 0.43429446f;


StreamingChunkQueue audioQueueFor(const LSEENDMetadata& m) {
  return StreamingChunkQueue(m.subsampling * m.chunkSize * m.hopLength, m.nFFT() / 2, m.nFFT() / 2 - m.hopLength, 1);
}

StreamingChunkQueue melQueueFor(const LSEENDMetadata& m) {
  return StreamingChunkQueue(m.subsampling * m.chunkSize, m.contextSize, m.contextSize - m.subsampling + 1, m.nMels);
}

}  // namespace

// ---- Queue ----

StreamingChunkQueue::StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength,
                                         std::int64_t rightContextLength, std::int64_t stride)
    : stride_(stride),
      contextFloats_((leftContextLength + rightContextLength) * stride),
      chunkFloats_(chunkLength * stride),
      paddedChunkFloats_(chunkLength * stride + (leftContextLength + rightContextLength) * stride),
      leftContextFloats_(leftContextLength * stride) {
  buffer_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(2 * paddedChunkFloats_, 1)));
  buffer_.assign(static_cast<std::size_t>(std::max<std::int64_t>(leftContextFloats_, 0)), 0.0f);
}

void StreamingChunkQueue::makeRoom(std::size_t adding) {
  if (buffer_.size() + adding > buffer_.capacity() && head_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + head_);
    head_ = 0;
  }
}

void StreamingChunkQueue::append(std::span<const float> values) {
  makeRoom(values.size());
  buffer_.insert(buffer_.end(), values.begin(), values.end());
}

void StreamingChunkQueue::appendZeros(std::int64_t count) {
  if (count <= 0) return;
  makeRoom(static_cast<std::size_t>(count));
  buffer_.resize(buffer_.size() + static_cast<std::size_t>(count), 0.0f);
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
  if (unreadFloats() < paddedChunkFloats_ || chunkFloats_ <= 0) return std::nullopt;
  const auto window = std::span<const float>(buffer_).subspan(static_cast<std::size_t>(head_),
                                                              static_cast<std::size_t>(paddedChunkFloats_));
  head_ += chunkFloats_;
  return window;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
  if (unreadFloats() < paddedChunkFloats_ || chunkFloats_ <= 0) return std::nullopt;
  const std::int64_t chunks = (unreadFloats() - contextFloats_) / chunkFloats_;
  const auto window = std::span<const float>(buffer_).subspan(
      static_cast<std::size_t>(head_), static_cast<std::size_t>(chunks * chunkFloats_ + contextFloats_));
  head_ += chunks * chunkFloats_;
  return window;
}

void StreamingChunkQueue::reset() {
  head_ = 0;
  buffer_.clear();
  buffer_.resize(static_cast<std::size_t>(std::max<std::int64_t>(leftContextFloats_, 0)), 0.0f);
}

std::int64_t StreamingChunkQueue::readyChunks() const {
  if (chunkFloats_ <= 0) return 0;
  return std::max<std::int64_t>(0, (unreadFloats() - contextFloats_) / chunkFloats_);
}

// ---- Provider ----

LSEENDFeatureProvider::Snapshot::Snapshot(LSEENDState state, StreamingChunkQueue melQueue,
                                          StreamingChunkQueue audioQueue, std::vector<float> cmnMean,
                                          std::int64_t cmnCount, std::int64_t decoderMaskEnd)
    : state(std::move(state)),
      melQueue(std::move(melQueue)),
      audioQueue(std::move(audioQueue)),
      cmnMean(std::move(cmnMean)),
      cmnCount(cmnCount),
      decoderMaskEnd(decoderMaskEnd) {}

LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& m, std::optional<Snapshot> restoringFrom)
    : nMels_(m.nMels),
      chunkFrames_(m.chunkSize),
      flushSampleCount_(m.hopLength * (m.contextSize + m.convDelay * m.subsampling) + m.nFFT() / 2),
      melSpectrogram_(m.sampleRate, m.nMels, m.nFFT(), m.hopLength, m.winLength, 0.0f, 1, 1e-10f,
                      AudioMelSpectrogram::LogFloorMode::clamped, true),
      converter_(static_cast<double>(m.sampleRate)),
      melQueue_(restoringFrom ? restoringFrom->melQueue : melQueueFor(m)),
      audioQueue_(restoringFrom ? restoringFrom->audioQueue : audioQueueFor(m)) {
  decoderMask_.assign(static_cast<std::size_t>(m.convDelay), 0.0f);
  decoderMask_.insert(decoderMask_.end(), static_cast<std::size_t>(m.chunkSize), 1.0f);
  if (restoringFrom) {
    cmnMean_ = restoringFrom->cmnMean;
    cmnCount_ = restoringFrom->cmnCount;
    decoderMaskEnd_ = restoringFrom->decoderMaskEnd;
    input_ = std::make_shared<LSEENDInput>(m, restoringFrom->state);
  } else {
    cmnMean_.assign(static_cast<std::size_t>(m.nMels), 0.0f);
    input_ = std::make_shared<LSEENDInput>(m);
  }
}

std::int64_t LSEENDFeatureProvider::readyChunks() const {
  std::lock_guard guard(mutex_);
  return melQueue_.readyChunks();
}

void LSEENDFeatureProvider::extractFeaturesLocked() {
  const auto window = audioQueue_.popAllChunks();
  if (!window) return;
  melSpectrogram_.computeFlatTransposed(*window, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, std::nullopt,
                                        melScratch_);
  const std::int64_t frames = melScratch_.melLength;
  float* values = melScratch_.mel.data();
  float* mean = cmnMean_.data();
  for (std::int64_t f = 0; f < frames; ++f) {
    float* frame = values + f * nMels_;
    cmnCount_ += 1;
    const float weight = 1.0f / static_cast<float>(cmnCount_);
    for (std::int64_t b = 0; b < nMels_; ++b) {
      const float x = frame[b] * kLog10Scale;
      mean[b] += weight * (x - mean[b]);
      frame[b] = x - mean[b];
    }
  }
  melQueue_.append(std::span<const float>(melScratch_.mel).first(static_cast<std::size_t>(frames * nMels_)));
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
  std::lock_guard guard(mutex_);
  if (sampleRate) {
    const auto converted = converter_.resample(samples, *sampleRate);
    audioQueue_.append(converted);
  } else {
    audioQueue_.append(samples);
  }
  if (eagerPreprocessing) extractFeaturesLocked();
}

std::int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& path) {
  const auto samples = converter_.resampleAudioFile(path);
  appendAndExtract(samples);
  return static_cast<std::int64_t>(samples.size());
}

void LSEENDFeatureProvider::appendAndExtract(std::span<const float> samples) {
  std::lock_guard guard(mutex_);
  audioQueue_.append(samples);
  extractFeaturesLocked();
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
  std::lock_guard guard(mutex_);
  audioQueue_.appendZeros(flushSampleCount_);
  const std::int64_t chunk = audioQueue_.chunkFloats();
  if (chunk > 0) {
    const std::int64_t r = std::max<std::int64_t>(audioQueue_.unreadFloats() - audioQueue_.contextFloats(), 0) % chunk;
    audioQueue_.appendZeros((chunk - r) % chunk);
    // The feature window of the last whole chunk waits for right context
    // that only a further chunk brings; without it the stream's last real
    // frames (and the decisions the model delays) would never be run when
    // the silence above fits in that chunk.
    audioQueue_.appendZeros(chunk);
  }
  if (flush) extractFeaturesLocked();
}

std::shared_ptr<LSEENDInput> LSEENDFeatureProvider::emitNextChunk() {
  std::lock_guard guard(mutex_);
  extractFeaturesLocked();
  const auto window = melQueue_.popNextChunk();
  if (!window) return nullptr;
  const auto maskLength = static_cast<std::int64_t>(decoderMask_.size());
  const std::int64_t end = std::min(maskLength, decoderMaskEnd_ + chunkFrames_);
  decoderMaskEnd_ = end;
  const std::int64_t start = end - chunkFrames_;
  const std::int64_t warmup = std::min(chunkFrames_, maskLength - end);

  const auto& mask = input_->decoderMask();
  if (chunkFrames_ != mask.count()) throw LSEENDError::inputSizeMismatch(chunkFrames_, mask.count());
  std::copy(decoderMask_.begin() + start, decoderMask_.begin() + end, mask.dataAs<float>());
  const auto& features = input_->melFeatures();
  const auto windowCount = static_cast<std::int64_t>(window->size());
  if (windowCount != features.count()) throw LSEENDError::inputSizeMismatch(windowCount, features.count());
  std::copy(window->begin(), window->end(), features.dataAs<float>());
  input_->setWarmupFrames(warmup);
  return input_;
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
  std::lock_guard guard(mutex_);
  return Snapshot(input_->state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_);
}

void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
  std::lock_guard guard(mutex_);
  if (!keepingState) input_->setState(std::move(snapshot.state));
  melQueue_ = std::move(snapshot.melQueue);
  audioQueue_ = std::move(snapshot.audioQueue);
  cmnMean_ = std::move(snapshot.cmnMean);
  cmnCount_ = snapshot.cmnCount;
  decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

void LSEENDFeatureProvider::reset() {
  std::lock_guard guard(mutex_);
  std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
  cmnCount_ = 0;
  decoderMaskEnd_ = 0;
  melQueue_.reset();
  audioQueue_.reset();
  input_->resetState();
}

}  // namespace kestrelvox

#include "kestrelvox/vad/fsmn_vad_manager.h"

#include <algorithm>
#include <string>

#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/asr/shared/bucketed_features.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/shared/audio/audio_sample_source.h"
#include "kestrelvox/shared/ml/model_arrays.h"
#include "platform/ml/feature_provider.h"

namespace kestrelvox {

namespace ml = platform::ml;

namespace {

constexpr float kSpeechSilenceAtMost = 0.2f;
constexpr int kWindowFrames = 20;
constexpr int kStartSum = 15;
constexpr int kStaySum = 16;
constexpr std::int64_t kLookBackFrames = 35;
constexpr int kEndVerdicts = 80;
constexpr std::int64_t kEndPlacementFrames = 70;
constexpr std::int64_t kLongestSegmentFrames = 6000;
constexpr std::int64_t kMsPerFrame = 10;

const char* const kNoFeatures = "FSMN-VAD preprocessor produced no `features`";
const char* const kNoScores = "FSMN-VAD scorer produced no `scores`";

// NaN reaches every feature frame it touches and reads as silence: the
// caller's sample is named instead, before the models run.
void refuseNonFiniteFsmnAudio(std::span<const float> audio) {
  if (auto problem = nonFiniteSampleProblem(audio)) throw ASRError::invalidAudioData(*problem);
}

}  // namespace

FsmnVadManager::FsmnVadManager(FsmnVadModels models) : models(std::move(models)) {}

std::unique_ptr<FsmnVadManager> FsmnVadManager::load(const DownloadProgressHandler& progressHandler) {
  return std::make_unique<FsmnVadManager>(FsmnVadModels::load(FsmnVadModels::download(false, progressHandler)));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(const std::filesystem::path& audioURL) {
  // Checked before it is resampled, so that a refusal names the file's own
  // frame.
  const std::vector<float> samples = AudioConverter().resampleAudioFile(
      audioURL, [](const std::string& problem) { throw ASRError::invalidAudioData(problem); });
  std::lock_guard lock(mutex_);
  return decide(silenceProbabilitiesLocked(samples));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(std::span<const float> audio) {
  refuseNonFiniteFsmnAudio(audio);
  std::lock_guard lock(mutex_);
  return decide(silenceProbabilitiesLocked(audio));
}

std::vector<float> FsmnVadManager::silenceProbabilities(std::span<const float> audio) {
  refuseNonFiniteFsmnAudio(audio);
  std::lock_guard lock(mutex_);
  return silenceProbabilitiesLocked(audio);
}

std::vector<float> FsmnVadManager::silenceProbabilitiesLocked(std::span<const float> audio) const {
  std::vector<float> collected;
  const auto total = static_cast<std::int64_t>(audio.size());
  std::int64_t start = 0;
  bool first = true;
  while (start < total) {
    const std::int64_t end = std::min(start + chunkLength, total);
    const std::vector<float> chunk =
        chunkSilenceUnchecked(audio.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    const std::size_t drop = first ? 0 : static_cast<std::size_t>(chunkOverlapFrames);
    if (chunk.size() <= drop) break;
    collected.insert(collected.end(), chunk.begin() + static_cast<std::ptrdiff_t>(drop), chunk.end());
    first = false;
    if (start + chunkLength >= total) break;
    // A chunk answering too few frames would send the loop back over audio
    // already scored (or before the start); what was collected stands.
    const std::int64_t next = (static_cast<std::int64_t>(collected.size()) - chunkOverlapFrames) * frameHop;
    if (next <= start) break;
    start = next;
  }
  return collected;
}

std::vector<float> FsmnVadManager::chunkSilence(std::span<const float> chunk) const {
  refuseNonFiniteFsmnAudio(chunk);
  return chunkSilenceUnchecked(chunk);
}

std::vector<float> FsmnVadManager::chunkSilenceUnchecked(std::span<const float> chunk) const {
  const ml::MultiArray waveform = scaledWaveform(chunk, waveformScale);

  const ml::MultiArray features =
      models.preprocessor.prediction(ml::DictionaryFeatureProvider{{"waveform", waveform}}).multiArray("features");
  if (!features) throw ASRError::processingFailed(kNoFeatures);
  if (features.shape().size() < 2) {
    throw ASRError::processingFailed("FSMN-VAD preprocessor produced `features` of shape " +
                                     ml::formatShape(features.shape()));
  }
  const std::int64_t frames = features.shape()[1];
  if (frames == 0) return {};
  if (frames > buckets.back()) {
    throw ASRError::processingFailed("FSMN-VAD preprocessor produced " + std::to_string(frames) +
                                     " frames for one chunk; the scorer takes at most " +
                                     std::to_string(buckets.back()));
  }
  const std::int64_t bucket =
      *std::find_if(buckets.begin(), buckets.end(), [&](std::int64_t b) { return b >= frames; });
  const ml::MultiArray feats = bucketedFeatureInput(features, frames, bucket, featureWidth, "FSMN-VAD preprocessor");

  const ml::MultiArray scores =
      models.scorer.prediction(ml::DictionaryFeatureProvider{{"feats", feats}}).multiArray("scores");
  // Scores that do not cover every frame are as good as none.
  if (!scores || scores.shape().size() < 3 || scores.shape()[1] < frames || scores.shape()[2] < 1) {
    throw ASRError::processingFailed(kNoScores);
  }
  std::vector<float> silence(static_cast<std::size_t>(frames));
  const std::int64_t classes = scores.shape()[2];
  if (scores.dataType() == ml::DataType::float32 && scores.isContiguous()) {
    const float* data = scores.dataAs<const float>();
    for (std::int64_t i = 0; i < frames; ++i) silence[static_cast<std::size_t>(i)] = data[i * classes];
  } else {
    for (std::int64_t i = 0; i < frames; ++i) {
      silence[static_cast<std::size_t>(i)] = static_cast<float>(scores.value({0, i, 0}));
    }
  }
  // A NaN silence score reads as speech never starting; it is named by its
  // place in the [1, frames, classes] output.
  if (const auto bad = firstNonFinite(silence)) {
    throw ASRError::processingFailed(
        nonFiniteOutputText("FSMN-VAD scorer output scores", static_cast<std::int64_t>(*bad) * classes));
  }
  return silence;
}

std::vector<FsmnVadSegment> FsmnVadManager::decide(std::span<const float> silence) {
  std::vector<FsmnVadSegment> segments;
  std::array<int, kWindowFrames> window{};
  int sum = 0;
  int position = 0;
  bool speech = false;
  bool inSegment = false;
  std::int64_t segmentStart = 0;
  int nonSpeechVerdicts = 0;
  const auto frames = static_cast<std::int64_t>(silence.size());
  for (std::int64_t i = 0; i < frames; ++i) {
    // NaN compares false: not speech.
    const int flag = silence[static_cast<std::size_t>(i)] <= kSpeechSilenceAtMost ? 1 : 0;
    sum += flag - window[static_cast<std::size_t>(position)];
    window[static_cast<std::size_t>(position)] = flag;
    position = (position + 1) % kWindowFrames;
    speech = speech ? sum >= kStaySum : sum >= kStartSum;

    if (!inSegment) {
      if (!speech) continue;
      inSegment = true;
      segmentStart = std::max<std::int64_t>(i - kLookBackFrames, 0);
      nonSpeechVerdicts = 0;
    }
    if (speech) {
      nonSpeechVerdicts = 0;
    } else if (++nonSpeechVerdicts >= kEndVerdicts) {
      segments.push_back({segmentStart * kMsPerFrame, (i - kEndPlacementFrames) * kMsPerFrame});
      inSegment = false;
      continue;
    }
    if (i - segmentStart >= kLongestSegmentFrames) {
      // The next segment may start at once with its look-back, so the two
      // overlap; kept as the detector has always reported it.
      segments.push_back({segmentStart * kMsPerFrame, i * kMsPerFrame});
      inSegment = false;
      speech = false;
    }
  }
  if (inSegment) segments.push_back({segmentStart * kMsPerFrame, frames * kMsPerFrame});
  return segments;
}

}  // namespace kestrelvox

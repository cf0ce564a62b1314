#include "test_support/diarizer/synthetic_diarizer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/ml/ml_error.h"
#include "test_support/diarizer/tone_embedding.h"

namespace test_support::diarizer {

namespace pml = platform::ml;
namespace tml = test_support::ml;
namespace fs = std::filesystem;

namespace {

std::atomic<int> diarizerInstances{0};

pml::MultiArray requireInput(const pml::FeatureProvider& inputs, const char* name) {
  const auto value = inputs.featureValue(name);
  pml::MultiArray array = value ? value->multiArrayValue() : pml::MultiArray();
  if (!array) {
    throw pml::MLError(pml::MLError::Code::missingFeature, std::string("Synthetic diarizer: no input ") + name);
  }
  return array;
}

// One-hot scores of the segmentation for one window of samples.
std::vector<float> segmentScores(const std::vector<float>& audio, const std::vector<double>& coefficient) {
  const auto length = static_cast<std::int64_t>(audio.size());
  std::vector<float> scores(static_cast<std::size_t>(SyntheticDiarizer::kFrames * SyntheticDiarizer::kClasses), 0.0f);
  std::vector<int> localOf(coefficient.size(), -1);
  int nextLocal = 0;
  std::vector<std::pair<double, std::size_t>> active;
  for (std::int64_t f = 0; f < SyntheticDiarizer::kFrames; ++f) {
    const std::int64_t begin = std::min(f * SyntheticDiarizer::kHop, length);
    const std::int64_t end = std::min(begin + SyntheticDiarizer::kFrameLength, length);
    active.clear();
    for (std::size_t v = 0; v < coefficient.size(); ++v) {
      const double amplitude = toneAmplitude(audio.data(), begin, end, coefficient[v]);
      if (amplitude > SyntheticDiarizer::kVoiceThreshold) active.emplace_back(amplitude, v);
    }
    std::sort(active.begin(), active.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<int> locals;
    for (std::size_t i = 0; i < active.size() && locals.size() < 2; ++i) {
      const std::size_t voice = active[i].second;
      if (localOf[voice] < 0 && nextLocal < 3) localOf[voice] = nextLocal++;
      if (localOf[voice] >= 0) locals.push_back(localOf[voice]);
    }
    scores[static_cast<std::size_t>(f * SyntheticDiarizer::kClasses + powersetClass(locals))] = 1.0f;
  }
  return scores;
}

}  // namespace

double toneAmplitude(const float* samples, std::int64_t begin, std::int64_t end, double coefficient) {
  if (end <= begin) return 0.0;
  double s1 = 0.0;
  double s2 = 0.0;
  for (std::int64_t i = begin; i < end; ++i) {
    const double s = samples[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(end - begin);
}

std::vector<double> toneCoefficients(const std::vector<double>& voices) {
  std::vector<double> result;
  for (const double frequency : voices) result.push_back(2.0 * std::cos(2.0 * std::numbers::pi * frequency / 16000.0));
  return result;
}

int powersetClass(const std::vector<int>& locals) {
  if (locals.empty()) return 0;
  if (locals.size() == 1) return 1 + locals.front();
  if (locals.size() >= 3) return 7;
  const int a = std::min(locals[0], locals[1]);
  const int b = std::max(locals[0], locals[1]);
  if (a == 0) return b == 1 ? 4 : 5;
  return 6;
}

SyntheticDiarizer::SyntheticDiarizer(Options options) : voices_(std::move(options.voices)) {
  const int instance = ++diarizerInstances;
  segmentationName_ = "synthetic-diarizer-segmentation-" + std::to_string(instance);
  embeddingName_ = "synthetic-diarizer-embedding-" + std::to_string(instance);

  pml::ModelDescription segmentationDescription;
  segmentationDescription.inputs.push_back(
      pml::FeatureDescription::array("audio", {1, 1, kWindow}, pml::DataType::float32));
  if (options.declaredSegmentsShape) {
    segmentationDescription.outputs.push_back(
        pml::FeatureDescription::array("segments", *options.declaredSegmentsShape, pml::DataType::float32));
  } else {
    pml::FeatureDescription segments = pml::FeatureDescription::array("segments", {}, pml::DataType::float32);
    segments.multiArrayConstraint.reset();
    segmentationDescription.outputs.push_back(segments);
  }

  pml::ShapeConstraint anyFrames;
  anyFrames.type = pml::ShapeConstraint::Type::range;
  anyFrames.sizeRangeForDimension = {{3, 3}, {0, -1}};
  pml::ModelDescription embeddingDescription;
  embeddingDescription.inputs.push_back(
      pml::FeatureDescription::array("waveform", {3, kWindow}, pml::DataType::float32));
  embeddingDescription.inputs.push_back(
      pml::FeatureDescription::array("mask", {3, kFrames}, pml::DataType::float32, anyFrames));
  embeddingDescription.outputs.push_back(
      pml::FeatureDescription::array("embedding", {3, kEmbeddingLength}, pml::DataType::float32));

  auto knobs = knobs_;
  const std::vector<double> coefficient = toneCoefficients(voices_);
  const std::vector<double> voices = voices_;
  segmentation_ = std::make_shared<tml::ProgrammaticModel>(
      segmentationDescription, [knobs, coefficient](const pml::FeatureProvider& inputs, tml::CallContext&) {
        const auto start = std::chrono::steady_clock::now();
        std::optional<std::vector<int>> classes;
        std::optional<std::vector<float>> fixed;
        std::optional<pml::Shape> shape;
        {
          std::lock_guard lock(knobs->mutex);
          classes = knobs->classes;
          fixed = knobs->scores;
          shape = knobs->segmentsShape;
        }
        const pml::MultiArray audio = requireInput(inputs, "audio");
        std::vector<float> scores;
        if (fixed) {
          scores = std::move(*fixed);
          if (!shape) shape = pml::Shape{1, static_cast<std::int64_t>(scores.size()) / kClasses, kClasses};
        } else if (classes) {
          scores.assign(static_cast<std::size_t>(kFrames * kClasses), 0.0f);
          for (std::int64_t f = 0; f < kFrames; ++f) {
            const auto index = static_cast<std::size_t>(f);
            const int c = index < classes->size() ? (*classes)[index] : 0;
            scores[static_cast<std::size_t>(f * kClasses + std::clamp(c, 0, 6))] = 1.0f;
          }
        } else {
          scores = segmentScores(audio.toFloatVector(), coefficient);
        }
        if (!shape) shape = pml::Shape{1, kFrames, kClasses};
        pml::MultiArray out = pml::MultiArray::make(*shape, pml::DataType::float32);
        out.fill(0.0);
        const std::int64_t count = std::min<std::int64_t>(out.count(), static_cast<std::int64_t>(scores.size()));
        for (std::int64_t i = 0; i < count; ++i) out.setValue(i, scores[static_cast<std::size_t>(i)]);
        knobs->modelNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count();
        return tml::Outputs{{"segments", out}};
      });

  embedding_ = std::make_shared<tml::ProgrammaticModel>(
      embeddingDescription,
      [knobs, coefficient, voices](const pml::FeatureProvider& inputs, tml::CallContext&) {
        const auto start = std::chrono::steady_clock::now();
        std::int64_t rowLength = kEmbeddingLength;
        {
          std::lock_guard lock(knobs->mutex);
          if (knobs->embeddingLength) rowLength = *knobs->embeddingLength;
        }
        const std::vector<float> waveform = requireInput(inputs, "waveform").toFloatVector();
        const pml::MultiArray maskArray = requireInput(inputs, "mask");
        const std::vector<float> mask = maskArray.toFloatVector();
        const std::int64_t frames = maskArray.shape().at(1);
        const std::int64_t hop = frames == kFrames ? kHop : (frames > 0 ? kWindow / frames : kWindow);
        const std::int64_t span = std::max(kFrameLength, hop);

        pml::MultiArray out = pml::MultiArray::make({3, rowLength}, pml::DataType::float32);
        out.fill(0.0);
        for (std::int64_t row = 0; row < 3; ++row) {
          const float* samples = waveform.data() + row * kWindow;
          const float* weights = mask.data() + row * frames;
          std::vector<double> score(voices.size(), 0.0);
          double weight = 0.0;
          for (std::int64_t f = 0; f < frames; ++f) {
            if (weights[f] == 0.0f) continue;
            weight += weights[f];
            const std::int64_t begin = std::min(f * hop, kWindow);
            const std::int64_t end = std::min(begin + span, kWindow);
            for (std::size_t v = 0; v < voices.size(); ++v) {
              score[v] += weights[f] * toneAmplitude(samples, begin, end, coefficient[v]);
            }
          }
          if (weight <= 0.0 || score.empty()) continue;
          const auto best = static_cast<std::size_t>(std::max_element(score.begin(), score.end()) - score.begin());
          if (score[best] / weight < kVoiceThreshold / 2) continue;
          const std::vector<float> vector = SyntheticDiarizer::voiceEmbedding(voices[best]);
          const std::int64_t count = std::min<std::int64_t>(rowLength, kEmbeddingLength);
          for (std::int64_t i = 0; i < count; ++i) out.setValue({row, i}, vector[static_cast<std::size_t>(i)]);
        }
        knobs->modelNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count();
        return tml::Outputs{{"embedding", out}};
      });
  tml::registerModel(segmentationName_, segmentation_);
  tml::registerModel(embeddingName_, embedding_);
}

SyntheticDiarizer::~SyntheticDiarizer() {
  tml::unregisterModel(segmentationName_);
  tml::unregisterModel(embeddingName_);
}

std::vector<float> SyntheticDiarizer::voiceEmbedding(double frequency) {
  return toneEmbedding(frequency, static_cast<std::size_t>(kEmbeddingLength));
}

std::vector<float> SyntheticDiarizer::recording(const std::vector<std::pair<double, double>>& turns) {
  std::vector<float> samples;
  for (const auto& [frequency, seconds] : turns) {
    const auto count = static_cast<std::size_t>(std::llround(seconds * 16000.0));
    for (std::size_t i = 0; i < count; ++i) {
      samples.push_back(frequency <= 0.0 ? 0.0f
                                         : static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * frequency *
                                                                             static_cast<double>(i) / 16000.0)));
    }
  }
  return samples;
}

void SyntheticDiarizer::setClasses(std::optional<std::vector<int>> classes) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->classes = std::move(classes);
}

void SyntheticDiarizer::setScores(std::optional<std::vector<float>> scores) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->scores = std::move(scores);
}

void SyntheticDiarizer::setSegmentsShape(std::optional<pml::Shape> shape) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->segmentsShape = std::move(shape);
}

void SyntheticDiarizer::setEmbeddingLength(std::optional<std::int64_t> length) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->embeddingLength = length;
}

void SyntheticDiarizer::setCost(std::chrono::microseconds cost) {
  segmentation_->setCost(cost);
  embedding_->setCost(cost);
}

void SyntheticDiarizer::setRecordCalls(bool record) {
  for (const auto& model : {segmentation_, embedding_}) {
    model->setRecordCalls(record);
    model->setRecordValues(record);
  }
}

double SyntheticDiarizer::modelSeconds() const { return static_cast<double>(knobs_->modelNanoseconds.load()) * 1e-9; }

fs::path SyntheticDiarizer::install(const fs::path& folder) const {
  tml::writeBundle(folder, "pyannote_segmentation.mlmodelc", segmentationName_);
  tml::writeBundle(folder, "wespeaker_v2.mlmodelc", embeddingName_);
  return folder;
}

}  // namespace test_support::diarizer

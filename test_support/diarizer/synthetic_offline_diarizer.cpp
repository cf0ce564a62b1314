#include "test_support/diarizer/synthetic_offline_diarizer.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "test_support/diarizer/synthetic_diarizer.h"
#include "test_support/diarizer/tone_embedding.h"

namespace test_support::diarizer {

namespace pml = platform::ml;
namespace tml = test_support::ml;
namespace fs = std::filesystem;

namespace {

std::atomic<int> offlineInstances{0};

constexpr float kLow = -20.0f;

pml::MultiArray requireOfflineInput(const pml::FeatureProvider& inputs, const char* name) {
  const auto value = inputs.featureValue(name);
  pml::MultiArray array = value ? value->multiArrayValue() : pml::MultiArray();
  if (!array) throw pml::MLError(pml::MLError::Code::missingFeature, std::string("Synthetic offline: no input ") + name);
  return array;
}

std::int64_t frameBegin(std::int64_t f) { return f * SyntheticOfflineDiarizer::kWindow / SyntheticOfflineDiarizer::kFrames; }

// Each voice's tone amplitude in every frame of one window: kFrames x voices.
std::vector<double> voiceAmplitudes(const float* window, const std::vector<double>& coefficient) {
  std::vector<double> amplitudes(static_cast<std::size_t>(SyntheticOfflineDiarizer::kFrames) * coefficient.size());
  for (std::int64_t f = 0; f < SyntheticOfflineDiarizer::kFrames; ++f) {
    for (std::size_t v = 0; v < coefficient.size(); ++v) {
      amplitudes[static_cast<std::size_t>(f) * coefficient.size() + v] =
          toneAmplitude(window, frameBegin(f), frameBegin(f + 1), coefficient[v]);
    }
  }
  return amplitudes;
}

// The calling thread's processor time, which a benchmark can take out of the
// process's: a wall-clock span would also count the time the thread waited
// for a core, more so the busier the machine.
std::int64_t threadCpuNanoseconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

class Timer {
 public:
  explicit Timer(std::atomic<std::int64_t>& total) : total_(total), start_(threadCpuNanoseconds()) {}
  ~Timer() { total_ += threadCpuNanoseconds() - start_; }

 private:
  std::atomic<std::int64_t>& total_;
  std::int64_t start_;
};

pml::ShapeConstraint batchRange(std::int64_t rest1, std::int64_t rest2 = -1) {
  pml::ShapeConstraint constraint;
  constraint.type = pml::ShapeConstraint::Type::range;
  constraint.sizeRangeForDimension = {{1, 32}, {rest1, rest1}};
  if (rest2 >= 0) constraint.sizeRangeForDimension.push_back({rest2, rest2});
  return constraint;
}

}  // namespace

std::vector<double> SyntheticOfflineDiarizer::psi() {
  std::vector<double> values(kRho);
  for (std::int64_t i = 0; i < kRho; ++i) values[static_cast<std::size_t>(i)] = 2.0 + 0.5 * static_cast<double>(i % 4);
  return values;
}

SyntheticOfflineDiarizer::SyntheticOfflineDiarizer(Options options) : voices_(std::move(options.voices)) {
  const int instance = ++offlineInstances;
  for (const char* model : {"segmentation", "fbank", "embedding", "plda"}) {
    names_.push_back("synthetic-offline-" + std::string(model) + "-" + std::to_string(instance));
  }
  auto knobs = knobs_;
  const std::vector<double> coefficient = toneCoefficients(voices_);
  const std::vector<double> voices = voices_;
  const auto voiceCount = static_cast<std::int64_t>(voices_.size());
  const double spread = options.spread;

  pml::ModelDescription segmentation;
  segmentation.inputs.push_back(
      pml::FeatureDescription::array("audio", {1, 1, kWindow}, pml::DataType::float32, batchRange(1, kWindow)));
  segmentation.outputs.push_back(pml::FeatureDescription::array("segments", {1, kFrames, 7}, pml::DataType::float32));
  segmentation_ = std::make_shared<tml::ProgrammaticModel>(
      segmentation, [knobs, coefficient](const pml::FeatureProvider& inputs, tml::CallContext&) {
        const Timer timer(knobs->modelCpuNanoseconds);
        std::int64_t classes = 7, shortfall = 0;
        bool twoDimensional = false, shortOutput = false;
        {
          std::lock_guard lock(knobs->mutex);
          classes = knobs->classes;
          twoDimensional = knobs->twoDimensional;
          shortfall = knobs->windowShortfall;
          shortOutput = knobs->shortOutput;
        }
        const pml::MultiArray audio = requireOfflineInput(inputs, "audio");
        const std::int64_t sent = audio.shape().front();
        const std::int64_t windows = twoDimensional ? 1 : std::max<std::int64_t>(0, sent - shortfall);
        std::vector<float> scores(static_cast<std::size_t>(windows * kFrames * classes), kLow);
        const std::vector<float> samples = audio.toFloatVector();
        for (std::int64_t w = 0; w < windows; ++w) {
          const float* window = samples.data() + w * kWindow;
          const auto amplitudes = voiceAmplitudes(window, coefficient);
          std::vector<int> localOf(coefficient.size(), -1);
          int nextLocal = 0;
          for (std::int64_t f = 0; f < kFrames; ++f) {
            std::vector<std::pair<double, std::size_t>> active;
            for (std::size_t v = 0; v < coefficient.size(); ++v) {
              const double a = amplitudes[static_cast<std::size_t>(f) * coefficient.size() + v];
              if (a > SyntheticDiarizer::kVoiceThreshold) active.emplace_back(a, v);
            }
            std::sort(active.begin(), active.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
            std::vector<int> locals;
            const std::size_t most = classes >= 8 ? 3 : 2;
            for (std::size_t i = 0; i < active.size() && locals.size() < most; ++i) {
              const std::size_t voice = active[i].second;
              if (localOf[voice] < 0 && nextLocal < 3) localOf[voice] = nextLocal++;
              if (localOf[voice] >= 0) locals.push_back(localOf[voice]);
            }
            if (classes < 1) continue;  // an output with no class has no score to raise
            const auto cls = std::min<std::int64_t>(powersetClass(locals), classes - 1);
            scores[static_cast<std::size_t>((w * kFrames + f) * classes + cls)] = 0.0f;
          }
        }
        const pml::Shape shape = twoDimensional ? pml::Shape{kFrames, classes} : pml::Shape{windows, kFrames, classes};
        if (shortOutput && !scores.empty()) scores.pop_back();
        pml::MultiArray output = shortOutput ? tml::makeFloatArray({static_cast<std::int64_t>(scores.size())}, scores)
                                             : tml::makeFloatArray(shape, scores);
        return tml::Outputs{{"segments", output}};
      });

  pml::ModelDescription fbank;
  fbank.inputs.push_back(pml::FeatureDescription::array("audio", {1, 1, kWindow}, pml::DataType::float32));
  fbank.outputs.push_back(
      pml::FeatureDescription::array("fbank_features", {1, kFrames, voiceCount}, pml::DataType::float32));
  fbank_ = std::make_shared<tml::ProgrammaticModel>(
      fbank, [knobs, coefficient, voiceCount](const pml::FeatureProvider& inputs, tml::CallContext&) {
        const Timer timer(knobs->modelCpuNanoseconds);
        const std::vector<float> samples = requireOfflineInput(inputs, "audio").toFloatVector();
        const auto amplitudes = voiceAmplitudes(samples.data(), coefficient);
        return tml::Outputs{{"fbank_features", tml::makeArray({1, kFrames, voiceCount}, pml::DataType::float32,
                                                              amplitudes)}};
      });

  pml::ModelDescription embedding;
  embedding.inputs.push_back(
      pml::FeatureDescription::array("fbank_features", {1, kFrames, voiceCount}, pml::DataType::float32));
  embedding.inputs.push_back(pml::FeatureDescription::array("weights", {1, kFrames}, pml::DataType::float32));
  embedding.outputs.push_back(pml::FeatureDescription::array("embedding", {1, kEmbedding}, pml::DataType::float32));
  embedding_ = std::make_shared<tml::ProgrammaticModel>(
      embedding, [knobs, voices, voiceCount, spread](const pml::FeatureProvider& inputs, tml::CallContext&) {
        const Timer timer(knobs->modelCpuNanoseconds);
        const std::vector<float> features = requireOfflineInput(inputs, "fbank_features").toFloatVector();
        const std::vector<float> weights = requireOfflineInput(inputs, "weights").toFloatVector();
        std::vector<double> energy(static_cast<std::size_t>(voiceCount), 0.0);
        const std::size_t frames = std::min(weights.size(), features.size() / static_cast<std::size_t>(voiceCount));
        double weightSum = 0;
        for (std::size_t f = 0; f < frames; ++f) {
          weightSum += weights[f] * static_cast<double>(f + 1);
          for (std::size_t v = 0; v < energy.size(); ++v) {
            energy[v] += weights[f] * features[f * energy.size() + v];
          }
        }
        std::vector<float> result(static_cast<std::size_t>(kEmbedding), 0.0f);
        const auto best = std::max_element(energy.begin(), energy.end());
        if (best != energy.end() && *best > 1e-6) {
          result = toneEmbedding(voices[static_cast<std::size_t>(best - energy.begin())],
                                 static_cast<std::size_t>(kEmbedding));
          if (spread > 0) {
            // A perturbation fixed by the mask, so the same mask always gives the same vector.
            double norm = 0;
            for (std::size_t i = 0; i < result.size(); ++i) {
              result[i] += static_cast<float>(spread * std::sin(weightSum * 0.001 + static_cast<double>(i) * 1.7) /
                                              std::sqrt(static_cast<double>(kEmbedding)));
              norm += static_cast<double>(result[i]) * result[i];
            }
            for (float& v : result) v = static_cast<float>(v / std::sqrt(norm));
          }
        }
        return tml::Outputs{{"embedding", tml::makeFloatArray({1, kEmbedding}, result)}};
      });

  pml::ModelDescription plda;
  plda.inputs.push_back(
      pml::FeatureDescription::array("embeddings", {1, kEmbedding}, pml::DataType::float32, batchRange(kEmbedding)));
  plda.outputs.push_back(pml::FeatureDescription::array("rho", {1, kRho}, pml::DataType::float32));
  pldaRho_ = std::make_shared<tml::ProgrammaticModel>(plda, [knobs](const pml::FeatureProvider& inputs,
                                                                     tml::CallContext&) {
    const Timer timer(knobs->modelCpuNanoseconds);
    std::int64_t shortfall = 0;
    {
      std::lock_guard lock(knobs->mutex);
      shortfall = knobs->pldaShortfall;
    }
    const pml::MultiArray input = requireOfflineInput(inputs, "embeddings");
    const std::vector<float> values = input.toFloatVector();
    const std::int64_t rows = std::max<std::int64_t>(0, input.shape().front() - shortfall);
    std::vector<float> rho(static_cast<std::size_t>(rows * kRho));
    // Pairs of embedding values, scaled: voices stay far apart next to the
    // unit within-speaker spread VBx assumes.
    for (std::int64_t r = 0; r < rows; ++r) {
      for (std::int64_t j = 0; j < kRho; ++j) {
        const float* e = values.data() + r * kEmbedding + 2 * j;
        rho[static_cast<std::size_t>(r * kRho + j)] = kRhoScale * (e[0] + e[1]);
      }
    }
    return tml::Outputs{{"rho", tml::makeFloatArray({rows, kRho}, rho)}};
  });

  tml::registerModel(names_[0], segmentation_);
  tml::registerModel(names_[1], fbank_);
  tml::registerModel(names_[2], embedding_);
  tml::registerModel(names_[3], pldaRho_);
}

SyntheticOfflineDiarizer::~SyntheticOfflineDiarizer() {
  for (const auto& name : names_) tml::unregisterModel(name);
}

void SyntheticOfflineDiarizer::setSegmentationClasses(std::int64_t classes) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->classes = classes;
}
void SyntheticOfflineDiarizer::setTwoDimensionalSegmentation(bool on) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->twoDimensional = on;
}
void SyntheticOfflineDiarizer::setSegmentationWindowShortfall(std::int64_t windows) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->windowShortfall = windows;
}
void SyntheticOfflineDiarizer::setShortSegmentation(bool on) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->shortOutput = on;
}
void SyntheticOfflineDiarizer::setPldaRowShortfall(std::int64_t rows) {
  std::lock_guard lock(knobs_->mutex);
  knobs_->pldaShortfall = rows;
}

void SyntheticOfflineDiarizer::setCost(std::chrono::microseconds cost) {
  for (const auto& model : {segmentation_, fbank_, embedding_, pldaRho_}) model->setCost(cost);
}

void SyntheticOfflineDiarizer::setRecordCalls(bool record) {
  for (const auto& model : {segmentation_, fbank_, embedding_, pldaRho_}) {
    model->setRecordCalls(record);
    model->setRecordValues(record);
  }
}

double SyntheticOfflineDiarizer::modelCpuSeconds() const {
  return static_cast<double>(knobs_->modelCpuNanoseconds.load()) * 1e-9;
}

std::string SyntheticOfflineDiarizer::pldaParametersJson(const std::vector<double>& psi) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  for (const double value : psi) {
    const auto f = static_cast<float>(value);
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
  }
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = group << 8 | (k < left ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) text.push_back(k <= left ? alphabet[(group >> (18 - 6 * k)) & 63] : '=');
    if ((i / 3 + 1) % 19 == 0) text += "\\n";  // 76 characters per line
  }
  return R"({"format": "synthetic", "tensors": {"psi": {"dtype": "float32", "data_base64": ")" + text + R"("}}})";
}

fs::path SyntheticOfflineDiarizer::install(const fs::path& folder) const {
  tml::writeBundle(folder, "Segmentation.mlmodelc", names_[0]);
  tml::writeBundle(folder, "FBank.mlmodelc", names_[1]);
  tml::writeBundle(folder, "Embedding.mlmodelc", names_[2]);
  tml::writeBundle(folder, "PldaRho.mlmodelc", names_[3]);
  std::ofstream(folder / "plda-parameters.json") << pldaParametersJson(psi());
  return folder;
}

}  // namespace test_support::diarizer

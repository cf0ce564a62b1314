#include "test_support/diarizer/synthetic_ls_eend.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <random>

#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"

namespace test_support::diarizer {

namespace fs = std::filesystem;
namespace pml = platform::ml;
namespace tml = test_support::ml;

namespace {

std::atomic<int> lsEendInstances{0};
constexpr int kFrameSamples = 800;
constexpr float kContrast = 0.5f;  // decades above the median band, per feature frame

std::vector<float> tone(double frequency, std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / 8000.0));
  }
  return samples;
}

// The mel band each voice lights up most, by the front end's analyser.
const std::vector<int>& voiceBands() {
  static const std::vector<int> bands = [] {
    const auto m = SyntheticLSEEND::metadata();
    kestrelvox::AudioMelSpectrogram mel(m.sampleRate, m.nMels, m.nFFT(), m.hopLength, m.winLength, 0.0f, 1, 1e-10f,
                                        kestrelvox::AudioMelSpectrogram::LogFloorMode::clamped, true);
    std::vector<int> out;
    for (double frequency : SyntheticLSEEND::voices()) {
      const auto result = mel.computeFlatTransposed(tone(frequency, 4000), 0.0f,
                                                    kestrelvox::AudioMelSpectrogram::PaddingMode::prePadded);
      const auto* frame = result.mel.data() + (result.melLength / 2) * m.nMels;
      out.push_back(static_cast<int>(std::max_element(frame, frame + m.nMels) - frame));
    }
    return out;
  }();
  return bands;
}

const pml::MultiArray& inputArray(const pml::FeatureProvider& inputs, const char* name) {
  thread_local pml::MultiArray holder;
  holder = inputs.featureValue(name)->multiArrayValue();
  return holder;
}

}  // namespace

kestrelvox::LSEENDMetadata SyntheticLSEEND::metadata() {
  kestrelvox::LSEENDMetadata m;
  m.chunkSize = 10;
  m.frameDurationSeconds = 0.1f;
  m.maxSpeakers = 4;
  m.sampleRate = 8000;
  m.maxNspks = 4;
  m.hopLength = 80;
  m.winLength = 200;
  m.nMels = 23;
  m.contextSize = 12;
  m.subsampling = 10;
  m.convDelay = 2;
  m.nUnits = 4;
  m.nHeads = 2;
  m.encNLayers = 1;
  m.decNLayers = 1;
  m.convKernelSize = 3;
  return m;
}

const std::vector<double>& SyntheticLSEEND::voices() {
  static const std::vector<double> frequencies{350.0, 1000.0, 1900.0, 3000.0};
  return frequencies;
}

std::vector<float> SyntheticLSEEND::recording(const std::vector<int>& script) {
  std::vector<float> samples(script.size() * kFrameSamples, 0.0f);
  std::mt19937 random(3);
  std::uniform_real_distribution<float> noise(-1e-3f, 1e-3f);
  for (auto& sample : samples) sample = noise(random);
  // Each run of one voice is one tone with 10 ms raised-cosine ramps at its
  // ends, so that its edges do not splash energy into other voices' bands.
  constexpr std::size_t kRamp = 80;
  for (std::size_t f = 0; f < script.size();) {
    std::size_t end = f;
    while (end < script.size() && script[end] == script[f]) ++end;
    if (script[f] > 0) {
      const double frequency = voices().at(static_cast<std::size_t>(script[f] - 1));
      const std::size_t first = f * kFrameSamples;
      const std::size_t last = end * kFrameSamples;
      for (std::size_t at = first; at < last; ++at) {
        const std::size_t edge = std::min(at - first, last - 1 - at);
        const double gain = edge >= kRamp ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(edge) / kRamp);
        samples[at] += static_cast<float>(gain * 0.3 *
                                          std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(at) / 8000.0));
      }
    }
    f = end;
  }
  return samples;
}

SyntheticLSEEND::SyntheticLSEEND(Config config) {
  name_ = "synthetic-ls-eend-" + std::to_string(lsEendInstances++);
  const auto m = metadata();
  const std::int64_t head = m.headDim();
  const std::vector<std::pair<std::string, pml::Shape>> states{
      {"enc_kv", {m.encNLayers, 1, m.nHeads, head, head}}, {"enc_scale", {m.encNLayers, 1}},
      {"enc_conv_cache", {m.encNLayers, 1, m.convKernelSize, m.nUnits}}, {"cnn_window", {1, m.nUnits, 2 * m.convDelay}},
      {"dec_kv", {m.decNLayers, m.maxNspks, m.nHeads, head, head}},      {"dec_scale", {m.decNLayers, 1}},
  };
  pml::ModelDescription description;
  description.inputs = {pml::FeatureDescription::array("features", {1, m.melFrames(), m.nMels}, pml::DataType::float32),
                        pml::FeatureDescription::array("valid_mask", {m.chunkSize}, pml::DataType::float32)};
  description.outputs = {
      pml::FeatureDescription::array("probs", {1, m.chunkSize, m.maxSpeakers}, pml::DataType::float32)};
  for (const auto& [name, shape] : states) {
    description.inputs.push_back(pml::FeatureDescription::array(name, shape, pml::DataType::float32));
    description.outputs.push_back(pml::FeatureDescription::array(name + "_new", shape, pml::DataType::float32));
  }
  switch (config) {
    case Config::valid: description.creatorDefinedMetadata["config"] = m.toJSON(); break;
    case Config::absent: break;
    case Config::malformed: description.creatorDefinedMetadata["config"] = "{\"chunk_size\": 10,"; break;
    case Config::zeroSizes: {
      auto zero = m;
      zero.nHeads = 0;
      description.creatorDefinedMetadata["config"] = zero.toJSON();
      break;
    }
  }

  auto nanoseconds = nanoseconds_;
  auto predict = [m, states, nanoseconds](const pml::FeatureProvider& inputs, tml::CallContext&) {
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t C = m.chunkSize;
    const std::int64_t delay = m.convDelay;
    // Everything is read before anything is written: the outputs land in
    // the very arrays the inputs came from.
    const auto features = inputArray(inputs, "features").toFloatVector();
    const auto mask = inputArray(inputs, "valid_mask").toFloatVector();
    const auto cnn = inputArray(inputs, "cnn_window").toFloatVector();
    auto table = inputArray(inputs, "dec_kv").toFloatVector();

    // Decisions of the chunk's own output frames.
    std::vector<int> decisions(static_cast<std::size_t>(C), 0);
    const auto& bands = voiceBands();
    for (std::int64_t j = 0; j < C; ++j) {
      std::vector<float> sums(static_cast<std::size_t>(m.nMels), 0.0f);
      for (std::int64_t k = 0; k < m.subsampling; ++k) {
        const std::int64_t frame = m.contextSize + j * m.subsampling + k;
        for (std::int64_t b = 0; b < m.nMels; ++b) sums[b] += features[static_cast<std::size_t>(frame * m.nMels + b)];
      }
      // Against the median band: bands of voices heard before sit far below
      // it in silence (the running mean has risen), which an average would
      // not tolerate.
      std::vector<float> sorted = sums;
      std::nth_element(sorted.begin(), sorted.begin() + m.nMels / 2, sorted.end());
      const float median = sorted[static_cast<std::size_t>(m.nMels / 2)];
      int best = 0;
      float bestContrast = kContrast * static_cast<float>(m.subsampling);
      for (std::size_t v = 0; v < bands.size(); ++v) {
        // Above the median band and above its own running mean: a band no
        // voice has lit reads near zero in silence.
        const float level = sums[static_cast<std::size_t>(bands[v])];
        const float contrast = std::min(level, level - median);
        if (contrast > bestContrast) {
          bestContrast = contrast;
          best = static_cast<int>(v) + 1;
        }
      }
      decisions[static_cast<std::size_t>(j)] = best;
    }
    // Output frame j reports frame j − delay.
    std::vector<int> reported(static_cast<std::size_t>(C), 0);
    for (std::int64_t j = 0; j < C; ++j) {
      reported[static_cast<std::size_t>(j)] =
          j < delay ? static_cast<int>(cnn[static_cast<std::size_t>(j)]) : decisions[static_cast<std::size_t>(j - delay)];
    }
    auto probs = pml::MultiArray::make({1, C, m.maxSpeakers}, pml::DataType::float32);
    float* p = probs.dataAs<float>();
    for (std::int64_t j = 0; j < C; ++j) {
      const int voice = reported[static_cast<std::size_t>(j)];
      int slot = -1;
      if (voice > 0) {
        for (std::int64_t s = 0; s < m.maxSpeakers && slot < 0; ++s) {
          if (static_cast<int>(table[static_cast<std::size_t>(s)]) == voice) slot = static_cast<int>(s);
          else if (table[static_cast<std::size_t>(s)] == 0.0f) {
            table[static_cast<std::size_t>(s)] = static_cast<float>(voice);
            slot = static_cast<int>(s);
          }
        }
      }
      for (std::int64_t s = 0; s < m.maxSpeakers; ++s) {
        float value = s == slot ? kActive : kInactive;
        if (mask[static_cast<std::size_t>(j)] == 0.0f) value = kWarmup;
        p[j * m.maxSpeakers + s] = value;
      }
    }
    tml::Outputs outputs;
    outputs["probs"] = probs;
    for (const auto& [name, shape] : states) {
      auto values = inputArray(inputs, name.c_str()).toFloatVector();
      if (name == "cnn_window") {
        for (std::int64_t d = 0; d < delay; ++d) {
          values[static_cast<std::size_t>(d)] = static_cast<float>(decisions[static_cast<std::size_t>(C - delay + d)]);
        }
      }
      if (name == "dec_kv") values = table;
      outputs[name + "_new"] = tml::makeFloatArray(shape, values);
    }
    *nanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return outputs;
  };
  model_ = std::make_shared<tml::ProgrammaticModel>(description, predict);
  model_->setRecordValues(false);
  tml::registerModel(name_, model_);
}

SyntheticLSEEND::~SyntheticLSEEND() { tml::unregisterModel(name_); }

double SyntheticLSEEND::modelSeconds() const { return static_cast<double>(nanoseconds_->load()) * 1e-9; }

fs::path SyntheticLSEEND::install(const fs::path& folder, const std::string& bundleName) const {
  return tml::writeBundle(folder, bundleName, name_);
}

}  // namespace test_support::diarizer

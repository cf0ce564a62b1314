// Voice activity detection over one hour of 16 kHz audio (2 s tone bursts,
// 1.5 s pauses) with the synthetic model at zero cost and call recording off,
// so the figures are the detector's own work around the model:
//   (a) the chunk loop plus segmentation on samples in memory, per audio second;
//   (b) process(file) plus segmentation on a WAV of the hour, against
//       `sox <file> -n silence 1 0.1 1% -1 0.75 1%` on the same file;
//   (c) 14 063 streaming steps;
//   (d) the FSMN detector over the same hour (synthetic model pair), its
//       time outside the two models per audio second: the whole detection
//       less the same model calls made alone on the same chunks;
//   (e) the FSMN segment decision alone over the hour's 360 000 frames.
// Each is repeated; the minimum and the median are printed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kestrelvox/asr/shared/bucketed_features.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "kestrelvox/vad/fsmn_vad_manager.h"
#include "kestrelvox/vad/vad_manager.h"
#include "kestrelvox/shared/ml/model_arrays.h"
#include "platform/ml/feature_provider.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/vad/synthetic_fsmn_vad.h"
#include "test_support/vad/synthetic_silero_vad.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 16000;
constexpr int kRepeats = 5;

std::vector<float> hourOfBursts() {
  const std::size_t total = 3600u * kRate;
  std::vector<float> samples(total, 0.0f);
  const std::size_t period = 3.5 * kRate, burst = 2 * kRate;
  for (std::size_t i = 0; i < total; ++i) {
    if (i % period < burst) samples[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / kRate));
  }
  return samples;
}

struct Figures {
  double min = 0, median = 0;  // seconds
};

Figures timed(const std::function<void()>& run) {
  std::vector<double> times;
  for (int r = 0; r < kRepeats; ++r) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return {times.front(), times[times.size() / 2]};
}

// The time of the parts `run` reports, repeated like timed().
Figures timedParts(const std::function<void(Clock::duration&)>& run) {
  std::vector<double> times;
  for (int r = 0; r < kRepeats; ++r) {
    Clock::duration parts{};
    run(parts);
    times.push_back(std::chrono::duration<double>(parts).count());
  }
  std::sort(times.begin(), times.end());
  return {times.front(), times[times.size() / 2]};
}

}  // namespace

int main() {
  using namespace kestrelvox;
  test_support::vad::SyntheticSileroVad vad;
  vad.setGain(4.0f);
  vad.program().setRecordCalls(false);
  vad.program().setRecordValues(false);
  VadManager manager(VadConfig::defaultConfig(), vad.model());
  const std::vector<float> samples = hourOfBursts();
  const VadSegmentationConfig config;

  std::size_t segments = 0;
  const Figures memory = timed([&] { segments = manager.segmentSpeech(samples, config).size(); });
  std::printf("(a) samples in memory: %zu segments; min %.4f ms, median %.4f ms per audio second (%.3f s / %.3f s)\n",
              segments, memory.min * 1000 / 3600, memory.median * 1000 / 3600, memory.min, memory.median);

  test_support::TemporaryDirectory dir;
  const auto wav = dir.path() / "hour.wav";
  test_support::audio::writeAudioFile(wav, {samples}, kRate, test_support::audio::FileKind::wav16);
  const Figures file = timed([&] {
    const std::vector<VadResult> results = manager.process(wav);
    segments = manager.segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config).size();
  });
  // The share of (b) spent converting the file to 16 kHz mono samples.
  const Figures conversion = timed([&] { (void)AudioConverter().resampleAudioFile(wav); });
  std::printf("(b, part) file conversion alone: min %.3f s, median %.3f s\n", conversion.min, conversion.median);
  const std::string soxCommand = "/usr/bin/sox " + wav.string() + " -n silence 1 0.1 1% -1 0.75 1%";
  const Figures sox = timed([&] {
    if (std::system(soxCommand.c_str()) != 0) std::fprintf(stderr, "sox failed\n");
  });
  std::printf("(b) process(file) + segmentSpeech: %zu segments; min %.3f s, median %.3f s | sox min %.3f s, median "
              "%.3f s | %.2fx sox's time (min), %.2fx (median)\n",
              segments, file.min, file.median, sox.min, sox.median, file.min / sox.min, file.median / sox.median);

  constexpr int kSteps = 14063;
  int events = 0;
  const Figures streaming = timed([&] {
    VadStreamState state = manager.makeStreamState();
    events = 0;
    for (int i = 0; i < kSteps; ++i) {
      const std::size_t at = static_cast<std::size_t>(i) * VadManager::chunkSize % (samples.size() - 4096);
      VadStreamResult result = manager.processStreamingChunk(
          std::span<const float>(samples).subspan(at, VadManager::chunkSize), state, config);
      events += result.event ? 1 : 0;
      state = result.state;
    }
  });
  std::printf("(c) %d streaming steps: %d events; min %.3f s, median %.3f s (%.2f us per step, min)\n", kSteps,
              events, streaming.min, streaming.median, streaming.min * 1e6 / kSteps);

  test_support::vad::SyntheticFsmnVad fsmn;
  fsmn.setGain(4.0f);
  for (auto* program : {&fsmn.preprocessorProgram(), &fsmn.scorerProgram()}) {
    program->setRecordCalls(false);
    program->setRecordValues(false);
  }
  FsmnVadManager detector(fsmn.models());
  const Figures detection = timed([&] { segments = detector.detect(samples).size(); });
  // The same predictions alone, on the inputs the detector builds (a chunk
  // every 3050 frames); only the two prediction calls are timed.
  namespace ml = platform::ml;
  const Figures models = timedParts([&](Clock::duration& inModels) {
    for (std::size_t start = 0; start < samples.size(); start += 3050 * 160) {
      const std::size_t length = std::min<std::size_t>(FsmnVadManager::chunkLength, samples.size() - start);
      const ml::MultiArray waveform = kestrelvox::scaledWaveform(
          std::span<const float>(samples).subspan(start, length), FsmnVadManager::waveformScale);
      auto begin = Clock::now();
      const ml::MultiArray features =
          detector.models.preprocessor.prediction(ml::DictionaryFeatureProvider{{"waveform", waveform}})
              .multiArray("features");
      inModels += Clock::now() - begin;
      const std::int64_t frames = features.shape()[1];
      const std::int64_t bucket = frames > 2048 ? 3072 : frames > 1024 ? 2048 : frames > 512 ? 1024 : 512;
      const ml::MultiArray feats = bucketedFeatureInput(features, frames, bucket, 400, "bench");
      begin = Clock::now();
      (void)detector.models.scorer.prediction(ml::DictionaryFeatureProvider{{"feats", feats}});
      inModels += Clock::now() - begin;
      if (start + FsmnVadManager::chunkLength >= samples.size()) break;
    }
  });
  std::printf("(d) FSMN detect: %zu segments; min %.3f s, median %.3f s; model calls alone min %.3f s, median %.3f s; "
              "outside the models %.4f ms per audio second (min), %.4f ms (median)\n",
              segments, detection.min, detection.median, models.min, models.median,
              (detection.min - models.min) * 1000 / 3600, (detection.median - models.median) * 1000 / 3600);

  std::vector<float> silence(360000);
  for (std::size_t i = 0; i < silence.size(); ++i) silence[i] = i % 350 < 200 ? 0.05f : 0.95f;
  const Figures decision = timed([&] { segments = FsmnVadManager::decide(silence).size(); });
  std::printf("(e) FSMN decide over %zu frames: %zu segments; min %.3f ms, median %.3f ms\n", silence.size(), segments,
              decision.min * 1000, decision.median * 1000);
  return 0;
}

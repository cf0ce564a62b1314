// Every variant of the streaming catalogue on synthetic models that cost
// nothing: the wall time each chunk (each window for the Unified variants)
// spends outside the models, as a share of the audio that chunk adds, over a
// stretch of live audio fed in 100 ms buffers and processed after each one,
// as a capture callback would. The recognizer is the one the catalogue
// builds, loaded from the synthetic kit's folder; the models run at the
// widths of the real ones, so the arrays the recognizer copies and scans
// have their real sizes.
//
// Beside it, the family's mel front end alone, timed in the same run on
// inputs of the recognizer's chunk (or window) length and as often as the
// recognizer called its encoder, as a share of the time outside the models.
//
// No peer exists on this machine; the goal is under 5 % for every variant.
// Not a Google Benchmark: each variant runs once over the whole stretch.
//   streaming_latency_bench [seconds of audio, default 60] [variant raw value]

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/asr/streaming/catalogue/streaming_model_variant.h"
#include "kestrelvox/asr/streaming/nemotron/nemotron_streaming_config.h"
#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_asr_manager.h"
#include "kestrelvox/asr/streaming/nemotron_mel_extractor.h"
#include "kestrelvox/asr/streaming/unified/streaming_unified_asr_manager.h"
#include "kestrelvox/asr/streaming/unified/unified_asr_manager.h"
#include "kestrelvox/asr/streaming/unified/unified_batch_geometry.h"
#include "kestrelvox/asr/streaming/unified/unified_mel_extractor.h"
#include "kestrelvox/shared/audio/audio_mel_spectrogram.h"
#include "platform/audio/pcm_buffer.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/audio/tone_codes.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/streaming/synthetic_eou.h"
#include "test_support/streaming/synthetic_nemotron.h"
#include "test_support/streaming/synthetic_unified.h"

#include "bench_args.h"

namespace {

namespace fs = std::filesystem;
namespace ts = test_support::streaming;
using kestrelvox::StreamingAsrManager;
using kestrelvox::StreamingModelVariant;
using Family = StreamingModelVariant::EngineFamily;
using Clock = std::chrono::steady_clock;

constexpr int kSampleRate = 16000;
constexpr std::size_t kBufferSamples = 1600;  // 100 ms

// Codes 1 and 2 say "hello" and "world"; every other frame is silence.
ts::StreamingScript scriptFor(int blank) { return ts::StreamingScript(blank).word(1, {11}).word(2, {20}); }
std::map<std::int64_t, std::string> vocabulary() { return {{11, ts::kMark + "hello"}, {20, ts::kMark + "world"}}; }

// A word every few frames, so the decoder emits tokens throughout.
std::vector<float> speechLikeAudio(double seconds, int frameSamples) {
  const auto total = static_cast<std::size_t>(seconds * kSampleRate);
  std::vector<int> codes(total / static_cast<std::size_t>(frameSamples), 0);
  for (std::size_t f = 3; f + 4 < codes.size(); f += 12) {
    codes[f] = 1;
    codes[f + 4] = 2;
  }
  return test_support::audio::audioForToneCodes(codes, frameSamples, total);
}

// CPU time of the calling thread; on a loaded machine it leaves out the
// time spent waiting for a core. The recognizers and the synthetic models
// run on the thread that calls them.
double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Measurement {
  // Outside the models: wall time, and CPU time of the thread.
  double outsideWall = 0;
  double outsideCpu = 0;
  int encoderCalls = 0;
  // The mel front end alone, CPU time.
  double melCpu = 0;
  std::string text;
};

// Runs under load are noisy: every figure is the best of this many runs.
constexpr int kRepeats = 3;

// Feeds `audio` in 100 ms buffers to a fresh recognizer, running the models
// after each, then finishes; the fastest of kRepeats runs. Buffers are made
// before the clock starts: they are the capture's work, not the
// recognizer's.
Measurement stream(const std::function<std::shared_ptr<StreamingAsrManager>()>& loadedManager,
                   ts::StreamingModelKit& kit, const std::string& encoderRole, const std::vector<float>& audio) {
  std::vector<platform::audio::PCMBuffer> buffers;
  for (std::size_t start = 0; start < audio.size(); start += kBufferSamples) {
    const std::size_t end = std::min(audio.size(), start + kBufferSamples);
    buffers.push_back(
        test_support::audio::makeFloatBuffer({std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(start),
                                                                 audio.begin() + static_cast<std::ptrdiff_t>(end))},
                                             kSampleRate));
  }
  std::optional<Measurement> best;
  for (int run = 0; run < kRepeats; ++run) {
    const std::shared_ptr<StreamingAsrManager> manager = loadedManager();
    kit.resetTimeInPredictions();
    const int callsBefore = kit.program(encoderRole).callCount();
    Measurement m;
    const auto start = Clock::now();
    const double cpuStart = threadCpuSeconds();
    for (const auto& buffer : buffers) {
      manager->appendAudio(buffer);
      manager->processBufferedAudio();
    }
    m.text = manager->finish();
    m.outsideCpu = threadCpuSeconds() - cpuStart - kit.cpuTimeInPredictions();
    m.outsideWall = std::chrono::duration<double>(Clock::now() - start).count() - kit.timeInPredictions();
    m.encoderCalls = kit.program(encoderRole).callCount() - callsBefore;
    if (!best) {
      best = m;
    } else {
      best->outsideWall = std::min(best->outsideWall, m.outsideWall);
      best->outsideCpu = std::min(best->outsideCpu, m.outsideCpu);
    }
  }
  return *best;
}

// The least CPU time of kRepeats timings of `calls` calls.
double timeCalls(int calls, const std::function<void()>& call) {
  call();  // warm the buffers the front end keeps
  double best = 0;
  for (int run = 0; run < kRepeats; ++run) {
    const double start = threadCpuSeconds();
    for (int i = 0; i < calls; ++i) call();
    const double seconds = threadCpuSeconds() - start;
    if (run == 0 || seconds < best) best = seconds;
  }
  return best;
}

Measurement runEou(const StreamingModelVariant& variant, const fs::path& root, double seconds) {
  const kestrelvox::StreamingChunkSize size = *variant.eouChunkSize();
  const ts::EouLayout layout = size == kestrelvox::StreamingChunkSize::ms160   ? ts::EouLayout::ms160()
                               : size == kestrelvox::StreamingChunkSize::ms320 ? ts::EouLayout::ms320()
                                                                               : ts::EouLayout::ms1280();
  ts::SyntheticEouModels kit(scriptFor(ts::kEouBlank), vocabulary(), layout);
  kit.setRecordCalls(false);
  kit.setRecordValues(false);
  const fs::path folder = kit.install(root / variant.rawValue());
  Measurement m = stream(
      [&] {
        const auto manager = variant.createManager();
        std::dynamic_pointer_cast<kestrelvox::StreamingEouAsrManager>(manager)->loadModelsFrom(folder);
        return manager;
      },
      kit, ts::SyntheticEouModels::encoderRole, speechLikeAudio(seconds, layout.frameSamples));

  // The recognizer's front end: centre-padded, mel-major, per chunk.
  kestrelvox::AudioMelSpectrogram front(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                                        kestrelvox::AudioMelSpectrogram::LogFloorMode::additive, false);
  kestrelvox::AudioMelSpectrogram::FlatResult scratch;
  const std::vector<float> chunk = speechLikeAudio(static_cast<double>(size.chunkSamples()) / kSampleRate, 1280);
  m.melCpu = timeCalls(m.encoderCalls, [&] { front.computeFlat(chunk, 0.0f, scratch); });
  return m;
}

Measurement runNemotron(const StreamingModelVariant& variant, const fs::path& root, double seconds) {
  ts::NemotronLayout layout = ts::NemotronLayout::forChunkMs(variant.nemotronChunkSize()->rawValue());
  // The widths and caches of the real model.
  layout.encoderDim = 1024;
  layout.decoderHidden = 640;
  layout.predictorWidth = 640;
  layout.cacheChannelShape = {1, 24, 70, 1024};
  layout.cacheTimeShape = {1, 24, 1024, 8};
  ts::SyntheticNemotronModels kit(scriptFor(ts::kNemotronBlank), vocabulary(), layout);
  kit.setRecordCalls(false);
  kit.setRecordValues(false);
  const fs::path folder = kit.install(root / variant.rawValue());
  Measurement m = stream(
      [&] {
        const auto manager = variant.createManager();
        std::dynamic_pointer_cast<kestrelvox::StreamingNemotronAsrManager>(manager)->loadModelsFrom(folder);
        return manager;
      },
      kit, ts::SyntheticNemotronModels::encoderRole, speechLikeAudio(seconds, 1280));

  using kestrelvox::NemotronStreamingConfig;
  const kestrelvox::NemotronMelExtractor front{
      std::make_shared<kestrelvox::AudioMelSpectrogram>(
          16000, layout.melFeatures, 512, NemotronStreamingConfig::hopSamples, 400, 0.97f, 1, 5.9604645e-8f,
          kestrelvox::AudioMelSpectrogram::LogFloorMode::additive, false),
      layout.melFeatures, NemotronStreamingConfig::hopSamples};
  const std::vector<float> chunk = speechLikeAudio(
      static_cast<double>(layout.chunkMelFrames * NemotronStreamingConfig::hopSamples) / kSampleRate, 1280);
  m.melCpu = timeCalls(m.encoderCalls, [&] { (void)front.melSpectrogram(chunk); });
  return m;
}

Measurement runUnified(const StreamingModelVariant& variant, const fs::path& root, double seconds) {
  ts::SyntheticUnifiedModels kit(scriptFor(ts::kUnifiedBlank), vocabulary());
  kit.setRecordCalls(false);
  kit.setRecordValues(false);
  const fs::path folder = kit.install(root / variant.rawValue());
  kestrelvox::UnifiedConfig config{};
  std::int64_t windowSamples = 0;
  std::int64_t validSamples = 0;
  Measurement m = stream(
      [&]() -> std::shared_ptr<StreamingAsrManager> {
        const auto manager = variant.createManager();
        if (const auto streaming = std::dynamic_pointer_cast<kestrelvox::StreamingUnifiedAsrManager>(manager)) {
          streaming->loadModelsFrom(folder);
          config = streaming->config();
          windowSamples = validSamples = config.windowSamples();
        } else {
          const auto offline = std::dynamic_pointer_cast<kestrelvox::UnifiedAsrManager>(manager);
          offline->loadModelsFrom(folder);
          config = offline->config();
          windowSamples = kestrelvox::unified_batch::bufferSamples(config);
          validSamples = kestrelvox::unified_batch::windowSamples(config);
        }
        return manager;
      },
      kit, ts::SyntheticUnifiedModels::encoderRole, speechLikeAudio(seconds, 1280));

  // Each window's features cover the whole window whatever part of it holds
  // audio, so full windows stand for all of them.
  const kestrelvox::UnifiedMelExtractor front =
      kestrelvox::UnifiedMelExtractor::make(config.melFeatures, windowSamples);
  const std::vector<float> window = speechLikeAudio(static_cast<double>(windowSamples) / kSampleRate, 1280);
  m.melCpu = timeCalls(m.encoderCalls, [&] { (void)front.features(window, validSamples); });
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = bench::numberArgument(argc, argv, 1, 60.0);
  const std::optional<std::string> only = argc > 2 ? std::optional<std::string>(argv[2]) : std::nullopt;
  if (!(seconds >= 1.0)) {
    std::fprintf(stderr, "usage: streaming_latency_bench [seconds >= 1] [variant]\n");
    return 2;
  }
  test_support::TemporaryDirectory root;

  std::printf("%.0f s of audio in 100 ms buffers, synthetic models at zero cost, best of %d runs\n", seconds, kRepeats);
  std::printf(
      "per chunk (window): the audio it adds, the time outside the models (wall, thread CPU) and its share\n"
      "of that audio, and the mel front end alone (thread CPU) with its part of the CPU time outside\n");
  std::printf("%-28s %6s %9s | %9s %7s | %9s %7s | %9s %6s\n", "variant", "chunks", "audio", "wall", "share", "cpu",
              "share", "mel cpu", "part");
  bool allUnderGoal = true;
  for (const StreamingModelVariant& variant : StreamingModelVariant::allCases()) {
    if (only && variant.rawValue() != *only) continue;
    Measurement m;
    switch (variant.engineFamily()) {
      case Family::parakeetEou:
        m = runEou(variant, root.path(), seconds);
        break;
      case Family::nemotron:
        m = runNemotron(variant, root.path(), seconds);
        break;
      case Family::parakeetUnified:
        m = runUnified(variant, root.path(), seconds);
        break;
    }
    if (m.encoderCalls == 0 || m.text.find("hello world") == std::string::npos) {
      std::fprintf(stderr, "%s: no chunk decoded as expected (%d encoder calls, text \"%.60s\")\n",
                   std::string(variant.rawValue()).c_str(), m.encoderCalls, m.text.c_str());
      return 1;
    }
    const double chunks = m.encoderCalls;
    const double wallShare = m.outsideWall / seconds;
    const double cpuShare = m.outsideCpu / seconds;
    allUnderGoal = allUnderGoal && wallShare < 0.05;
    std::printf("%-28s %6d %6.0f ms | %6.3f ms %6.3f%% | %6.3f ms %6.3f%% | %6.3f ms %5.1f%%\n",
                std::string(variant.rawValue()).c_str(), m.encoderCalls, seconds / chunks * 1e3,
                m.outsideWall / chunks * 1e3, wallShare * 100.0, m.outsideCpu / chunks * 1e3, cpuShare * 100.0,
                m.melCpu / chunks * 1e3, m.melCpu / m.outsideCpu * 100.0);
  }
  std::printf("goal: wall time outside the models under 5 %% of the audio for every variant: %s\n",
              allUnderGoal ? "met" : "NOT met");
  return 0;
}

// The multilingual streaming recognizer on synthetic models of a fixed cost
// per call:
//
// 1. wall time per chunk with the look-ahead of the next chunk (its mel and
//    encoder beside the current chunk's decoding) against
//    KESTRELVOX_DISABLE_TRIPLE_STAGE, in the same run, with an encoder that
//    costs about as much as one chunk's decoding;
// 2. at zero model cost, the time per chunk spent outside the models, as a
//    share of the 1.12 s of audio a chunk holds;
// 3. smart speculative blank decoding against the per-frame path
//    (KESTRELVOX_ENABLE_SMART_SPECULATIVE=0) on mostly blank audio, with the
//    same cost for every decoder-side call (K = 8): decoder-side calls per
//    all-blank chunk, and wall time per chunk.
//
// Not a Google Benchmark: the two configurations are compared in one run.
//   multilingual_streaming_bench [chunks] [decoder call microseconds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
#include "test_support/audio/tone_codes.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/process/process_helpers.h"
#include "test_support/streaming/synthetic_multilingual.h"

#include "bench_args.h"

namespace {

namespace ts = test_support::streaming;
namespace ids = ts::multilingual_ids;
using kestrelvox::StreamingNemotronMultilingualAsrManager;
using Kit = ts::SyntheticMultilingualModels;

constexpr double kChunkSeconds = 1.12;

struct Run {
  double wallSeconds = 0;
  double modelSeconds = 0;
  std::int64_t windows = 0;
  std::string text;
};

Run transcribe(Kit& kit, const std::filesystem::path& folder, const std::vector<float>& audio, bool lookAhead,
               bool speculative = true) {
  test_support::process::ScopedEnvironmentVariable tripleStage(
      "KESTRELVOX_DISABLE_TRIPLE_STAGE", lookAhead ? std::nullopt : std::optional<std::string>("1"));
  test_support::process::ScopedEnvironmentVariable smartSpeculative(
      "KESTRELVOX_ENABLE_SMART_SPECULATIVE", speculative ? std::nullopt : std::optional<std::string>("0"));
  StreamingNemotronMultilingualAsrManager manager;
  manager.loadModels(folder);
  kit.resetTimeInPredictions();
  const auto start = std::chrono::steady_clock::now();
  // The whole recording at once: every chunk but the last has its successor
  // buffered, as when a file or a backlog is transcribed.
  manager.process(audio);
  Run run;
  run.text = manager.finish();
  run.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.modelSeconds = kit.timeInPredictions();
  run.windows = manager.specWindowsTotal();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = bench::numberArgument(argc, argv, 1, 20);
  const int decoderMicros = bench::numberArgument(argc, argv, 2, 2000);

  ts::StreamingScript script(ids::kBlank);
  script.word(3, {ids::kHello}).word(4, {ids::kWorld});
  ts::MultilingualLayout layout;
  layout.encoderDim = 1024;
  layout.decoderHidden = 640;
  Kit kit(script, layout);
  kit.setRecordCalls(false);
  kit.setRecordValues(false);
  test_support::TemporaryDirectory root;
  const std::filesystem::path folder =
      kit.install(root / "b1", ts::MultilingualInstall{{Kit::encoderRole, Kit::decoderJointRole}, {}});

  // Mostly blank speech: a word every few frames.
  const std::int64_t frames = static_cast<std::int64_t>(chunks) * layout.encoderFrames();
  std::vector<int> codes(static_cast<std::size_t>(frames), 0);
  for (std::int64_t f = 2; f < frames; f += 9) codes[static_cast<std::size_t>(f)] = f % 2 == 0 ? 3 : 4;
  const std::vector<float> audio = test_support::audio::audioForToneCodes(codes, 1280);

  // 1. A decoder step of fixed cost; the encoder costs one chunk's worth of
  // decoding (one step per frame plus one per word).
  const auto decoderCost = std::chrono::microseconds(decoderMicros);
  const auto encoderCost = decoderCost * (layout.encoderFrames() + 2);
  kit.setTimedCost(std::chrono::microseconds(0));
  kit.program(Kit::decoderJointRole).setCost(decoderCost);
  kit.program(Kit::encoderRole).setCost(encoderCost);
  const Run serial = transcribe(kit, folder, audio, false);
  const Run overlapped = transcribe(kit, folder, audio, true);
  if (serial.text != overlapped.text) {
    std::fprintf(stderr, "transcripts differ:\n  %s\n  %s\n", serial.text.c_str(), overlapped.text.c_str());
    return 1;
  }
  std::printf("chunks %d, decoder call %d us, encoder call %lld us\n", chunks, decoderMicros,
              static_cast<long long>(encoderCost.count()));
  std::printf("serial (KESTRELVOX_DISABLE_TRIPLE_STAGE): %.2f ms per chunk\n", serial.wallSeconds * 1e3 / chunks);
  std::printf("with look-ahead:                          %.2f ms per chunk\n", overlapped.wallSeconds * 1e3 / chunks);
  std::printf("ratio: %.3f (goal: at most 0.65)\n", overlapped.wallSeconds / serial.wallSeconds);

  // 2. Zero model cost; serial, so the time inside the models and the time
  // outside them add up to the wall time.
  kit.program(Kit::decoderJointRole).setCost(std::chrono::microseconds(0));
  kit.program(Kit::encoderRole).setCost(std::chrono::microseconds(0));
  const Run free = transcribe(kit, folder, audio, false);
  const double outside = (free.wallSeconds - free.modelSeconds) / chunks;
  std::printf("zero model cost: %.3f ms per chunk outside the models = %.3f %% of a chunk's %.2f s (goal: under 2 %%)\n",
              outside * 1e3, outside / kChunkSeconds * 100.0, kChunkSeconds);

  // 3. Speculative blank decoding.
  const std::filesystem::path speculativeFolder =
      kit.install(root / "speculative", ts::MultilingualInstall{{Kit::encoderRole, Kit::decoderRole, Kit::jointRole,
                                                                 Kit::decoderJointRole, Kit::jointBatchedRole},
                                                                {}});
  const std::vector<std::string> decoderSide = {Kit::decoderRole, Kit::jointRole, Kit::decoderJointRole,
                                                Kit::jointBatchedRole};
  const auto decoderSideCalls = [&] {
    int calls = 0;
    for (const std::string& role : decoderSide) calls += kit.program(role).callCount();
    return calls;
  };
  const auto resetCalls = [&] {
    for (const std::string& role : decoderSide) kit.program(role).reset();
    kit.program(Kit::encoderRole).reset();
  };
  kit.setRecordCalls(true);
  kit.setRecordValues(false);
  const std::vector<float> silence(static_cast<std::size_t>(chunks * layout.chunkSamples()), 0.0f);
  const std::int64_t chunkFrames = layout.encoderFrames();
  const std::int64_t k = 8;
  for (const bool speculative : {true, false}) {
    StreamingNemotronMultilingualAsrManager manager;
    manager.loadModels(speculativeFolder);
    resetCalls();
    test_support::process::ScopedEnvironmentVariable smartSpeculative(
        "KESTRELVOX_ENABLE_SMART_SPECULATIVE", speculative ? std::nullopt : std::optional<std::string>("0"));
    manager.process(silence);
    manager.finish();
    std::printf("%s: %.2f decoder-side calls per all-blank chunk (2 x ceil(T / K) = %lld)\n",
                speculative ? "speculative" : "per-frame  ", static_cast<double>(decoderSideCalls()) / chunks,
                static_cast<long long>(2 * ((chunkFrames + k - 1) / k)));
  }
  resetCalls();
  for (const std::string& role : decoderSide) kit.program(role).setCost(decoderCost);
  kit.program(Kit::encoderRole).setCost(std::chrono::microseconds(0));
  // Mostly blank: a word every 40 frames (about one in three chunks).
  std::vector<int> sparseCodes(static_cast<std::size_t>(frames), 0);
  for (std::int64_t f = 5; f < frames; f += 40) sparseCodes[static_cast<std::size_t>(f)] = f % 2 == 0 ? 3 : 4;
  const std::vector<float> sparse = test_support::audio::audioForToneCodes(sparseCodes, 1280);
  const Run perFrame = transcribe(kit, speculativeFolder, sparse, true, false);
  const Run windows = transcribe(kit, speculativeFolder, sparse, true, true);
  if (perFrame.text != windows.text) {
    std::fprintf(stderr, "transcripts differ:\n  %s\n  %s\n", perFrame.text.c_str(), windows.text.c_str());
    return 1;
  }
  std::printf("per-frame (KESTRELVOX_ENABLE_SMART_SPECULATIVE=0): %.2f ms per chunk\n",
              perFrame.wallSeconds * 1e3 / chunks);
  std::printf("speculative (%lld windows):                       %.2f ms per chunk\n",
              static_cast<long long>(windows.windows), windows.wallSeconds * 1e3 / chunks);
  std::printf("ratio: %.3f (goal: at most 0.4)\n", windows.wallSeconds / perFrame.wallSeconds);
  return 0;
}

// The PocketTTS manager around its models, on the synthetic kit at zero
// cost, for a 6-layer (english) and a 24-layer (french_24l) pack on each
// placement:
//   (a) whole-text synthesize() of about one minute of speech: wall time
//       minus the time inside the kit's predict functions, per second of
//       audio;
//   (b) the time to the first frame of synthesizeStreaming();
//   (c) resident memory after each run, and the peak.
// The kit's end of speech never comes, so every chunk runs its whole frame
// budget. Each figure is repeated; the minimum and the median are printed.
// The files the manager fetches from the repository root come from a fixture
// hub on 127.0.0.1 (REGISTRY_URL), as in the tests: nothing leaves the machine.
// Usage: pocket_tts_bench [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kestrelvox/tts/pocket_tts/manager/pocket_tts_manager.h"
#include "platform/sys/system_stats.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/hub/fixture_hub.h"
#include "test_support/pocket_tts/pocket_tts_hub.h"
#include "test_support/process/process_helpers.h"

#include "bench_args.h"
#include "bench_figures.h"

namespace {

using bench::summarize;
using Figures = bench::Figures;
using bench::megabytes;

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace kit = test_support::pocket_tts;

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrelvox;
  const int repeats = std::max(1, bench::numberArgument(argc, argv, 1, 3));
  test_support::TemporaryDirectory home;
  test_support::process::ScopedEnvironmentVariable cache("XDG_CACHE_HOME", home.path().string());
  test_support::FixtureHub hub;
  test_support::process::ScopedEnvironmentVariable registry("REGISTRY_URL", hub.baseUrl());

  // About one minute: every chunk speaks its whole budget of 12.5 frames
  // per word plus two words.
  std::string text;
  const char* sentences[] = {"The old lighthouse keeper climbed the stairs again.",
                             "Waves broke softly on the rocks below the tower.",
                             "He lit the lamp and watched the ships pass by."};
  for (int i = 0; i < 9; ++i) text += std::string(sentences[i % 3]) + " ";

  for (const int layers : {6, 24}) {
    const PocketTtsLanguage language = layers == 6 ? PocketTtsLanguage::english : PocketTtsLanguage::french24L;
    kit::PocketTtsKitModels models(layers);
    models.script().eosLogit = [](const kit::FlowStepInfo&) { return -10.0f; };
    for (kit::RegisteredModel* model :
         {&models.stacked().condPrefill(), &models.stacked().flowLM(), &models.split().condPrefill(),
          &models.split().flowLM(), static_cast<kit::RegisteredModel*>(&models.flowDecoder()),
          static_cast<kit::RegisteredModel*>(&models.mimiDecoder()),
          static_cast<kit::RegisteredModel*>(&models.stateModel())})
      model->model().setRecordCalls(false);
    const fs::path root = home / "kestrelvox" / "Models" / "pocket-tts" / "v2.1" / std::string(toString(language));
    models.writePack(root, {.strayEntries = false});
    models.serveRoot(hub);

    for (const PocketTtsModelPlacement placement :
         {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane, PocketTtsModelPlacement::aneState}) {
      PocketTtsManager manager("alba", language, std::nullopt, PocketTtsPrecision::int8, placement);
      manager.initialize();
      manager.synthesize("Warm up.");
      std::vector<double> nonModel, wall, firstFrame, resident;
      double audioSeconds = 0;
      for (int r = 0; r < repeats; ++r) {
        kit::resetPredictTime();
        const auto start = Clock::now();
        const PocketTtsSynthesizer::SynthesisResult result = manager.synthesizeDetailed(text, std::nullopt, 0.7f);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double inModels = std::chrono::duration<double>(kit::predictTime()).count();
        audioSeconds = static_cast<double>(result.samples.size()) / 24000.0;
        wall.push_back(seconds);
        nonModel.push_back((seconds - inModels) * 1000.0 / audioSeconds);
        resident.push_back(megabytes(platform::sys::currentResidentMemoryBytes()));

        const auto streamStart = Clock::now();
        PocketTtsFrameStream stream = manager.synthesizeStreaming(text, std::nullopt, 0.7f);
        stream.next();
        firstFrame.push_back(std::chrono::duration<double>(Clock::now() - streamStart).count() * 1000.0);
      }
      const Figures n = summarize(nonModel), w = summarize(wall), f = summarize(firstFrame);
      std::printf(
          "%2d layers %-9s audio %5.1f s  wall %7.3f s (min)  non-model %7.3f ms/s (min) %7.3f ms/s (median)  "
          "first frame %7.2f ms (min) %7.2f ms (median)  resident %7.1f MiB first run, %7.1f MiB last\n",
          layers, std::string(toString(placement)).c_str(), audioSeconds, w.min, n.min, n.median, f.min, f.median,
          resident.front(), resident.back());
    }
  }
  std::printf("peak resident memory %.1f MiB\n", megabytes(platform::sys::peakResidentMemoryBytes()));
  return 0;
}

// Supertonic-3 synthesis of about two minutes of English text with the
// synthetic kit, eight denoising steps, for the default (bucketed) and a
// dynamic vector-estimator option. The kit's models cost nothing beyond
// their own arithmetic, which the kit measures and which is taken out, so
// the figures are the engine's own work around the models (chunking, text
// processing, arrays, padding, joining): non-model milliseconds per second
// of audio, minimum and median over the repeats.
//   supertonic3_bench [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/tts/supertonic3/manager/supertonic3_manager.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/supertonic3/synthetic_supertonic3.h"

#include "bench_args.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string twoMinutesOfText() {
  const std::string paragraph =
      "The harbour was quiet when the first boats came back, their nets heavy with the morning's catch. "
      "Gulls circled above the pier, and the old lighthouse keeper, who had seen a thousand such mornings, "
      "waved from his window. By noon the market was full of voices, the smell of salt and smoke, and the "
      "sound of carts on the cobbles. ";
  std::string text;
  for (int i = 0; text.size() < 2100; ++i) text += (i % 3 == 2 ? paragraph + "\n\n" : paragraph);
  return text;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrelvox;
  const int repeats = std::max(1, bench::numberArgument(argc, argv, 1, 7));
  test_support::supertonic3::SyntheticSupertonic3 kit;
  kit.setRecordCalls(false);
  const std::string text = twoMinutesOfText();
  const Supertonic3VoiceStyle style = test_support::supertonic3::SyntheticSupertonic3::plainStyle();

  std::printf("text: %zu bytes, %d repeats, 8 steps\n", text.size(), repeats);
  std::printf("%-22s %10s %12s %12s %18s %12s\n", "option", "audio s", "wall s (min)", "model s (min)",
              "non-model ms/s", "(median)");
  const struct {
    const char* name;
    Supertonic3VectorEstimator option;
  } options[] = {{"aneBucketed(int4)", Supertonic3VectorEstimator::default_()},
                 {"dynamic(int8)", Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8)}};
  for (const auto& [name, option] : options) {
    test_support::TemporaryDirectory folder;
    kit.install(folder / "supertonic-3", ModelNames::Supertonic3::requiredFiles(option.downloadVariant()));
    Supertonic3Manager manager(folder.path(), platform::ml::ComputeUnits::all, option);
    manager.initialize();
    manager.synthesize(text, "en", style);  // loads the buckets
    std::vector<double> wall, model, perSecond;
    double audioSeconds = 0;
    for (int r = 0; r < repeats; ++r) {
      kit.resetPredictTime();
      const auto start = Clock::now();
      const auto result = manager.synthesize(text, "en", style, 8);
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const double inModels = std::chrono::duration<double>(kit.predictTime()).count();
      audioSeconds = static_cast<double>(result.samples.size()) / 44100.0;
      wall.push_back(seconds);
      model.push_back(inModels);
      perSecond.push_back((seconds - inModels) * 1000.0 / audioSeconds);
    }
    std::printf("%-22s %10.1f %12.4f %12.4f %18.4f %12.4f\n", name, audioSeconds,
                *std::min_element(wall.begin(), wall.end()), *std::min_element(model.begin(), model.end()),
                *std::min_element(perSecond.begin(), perSecond.end()), median(perSecond));
  }
  return 0;
}

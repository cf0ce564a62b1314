// The real-size Parakeet TDT encoder of bench/parakeet_real_size.h alone,
// through the model runtime, one bundle per input length beside the cached
// weight file. bench/parakeet_encoder_peer.py builds the same network in
// PyTorch from the same weight file and runs both in one run.
//
//   parakeet_encoder_bench [--cache DIR] [--dtype fp32|fp16] [--seconds 15,60,240] [--repetitions N]
//                          [--write-only] [--dump]
//
// Threads: the runtime's pool takes the cores the process may use (taskset).
// Prints one JSON line per length: load time of the bundle, time of the
// first prediction (which also maps in what the load left to it), minimum
// and median time of a prediction, real-time factor (audio seconds per second of
// the median), the median processor time of a prediction summed over its
// threads (on a busy machine a steadier measure of the work than the
// wall-clock time), the peak resident memory the prediction adds and the
// buffers the timed predictions allocated outside the runtime's memory plan
// (each a fresh allocation whose pages fault in anew: 0 is the goal). --dump writes
// each length's input and output (float32) beside the bundles for the peer's
// comparison.
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "parakeet_real_size.h"
#include "platform/ml/feature_provider.h"
#include "platform/ml/model.h"
#include "platform/ml/multi_array.h"
#include "platform/ml/program/interpreter.h"
#include "platform/sys/directories.h"
#include "platform/sys/system_stats.h"
#include "test_support/ml/bundle_writer.h"

namespace {

namespace fs = std::filesystem;
namespace tml = test_support::ml;
namespace ml = platform::ml;
namespace bp = bench::parakeet;
using Clock = std::chrono::steady_clock;
using tml::ElementType;

fs::path ensureBundle(const fs::path& folder, ElementType type, const bp::BlobRefs& refs, std::int64_t melFrames) {
  const std::string name = "Encoder" + std::to_string(melFrames) + ".mlmodelc";
  const fs::path bundle = folder / name;
  tml::BundleWriter w;
  auto& f = w.function("main", "ios17");
  f.input("mel", {ElementType::fp32, {1, bp::kMels, melFrames}});
  f.output(bp::writeEncoder(f, refs, type, melFrames));
  fs::remove_all(bundle);
  w.write(folder, name);
  bp::linkWeights(folder / "weight.bin", bundle);
  return bundle;
}

double megabytes(std::optional<std::uint64_t> bytes) { return static_cast<double>(bytes.value_or(0)) / (1024.0 * 1024.0); }

void writeFloats(const fs::path& file, const float* data, std::size_t count) {
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count * 4));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path cache = platform::sys::cacheHome() / "kestrelvox-bench" / "parakeet-encoder";
  std::string dtype = "fp32", secondsList = "15,60,240";
  int repetitions = 3;
  bool writeOnly = false, dump = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--cache") cache = next();
    else if (a == "--dtype") dtype = next();
    else if (a == "--seconds") secondsList = next();
    else if (a == "--repetitions") repetitions = std::max<int>(1, static_cast<int>(bp::numberList(next()).at(0)));
    else if (a == "--write-only") writeOnly = true;
    else if (a == "--dump") dump = true;
    else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }
  const ElementType type = dtype == "fp16" ? ElementType::fp16 : ElementType::fp32;
  const fs::path folder = cache / dtype;
  const std::vector<std::int64_t> seconds = bp::numberList(secondsList);

  const bp::BlobRefs refs = bp::ensureEncoderWeights(folder, type);
  for (const std::int64_t s : seconds) {
    const std::int64_t melFrames = s * bp::kFramesPerSecond;
    const fs::path bundle = ensureBundle(folder, type, refs, melFrames);
    if (writeOnly) continue;

    malloc_trim(0);
    const auto loadStart = Clock::now();
    const ml::Model model = ml::Model::load(bundle);
    const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();

    ml::MultiArray mel = ml::MultiArray::make({1, bp::kMels, melFrames}, ml::DataType::float32);
    bp::Random r(1000 + static_cast<std::uint64_t>(s));
    float* m = mel.dataAs<float>();
    for (std::int64_t i = 0; i < mel.count(); ++i) m[i] = r.next(1.7f);
    const ml::DictionaryFeatureProvider inputs{{"mel", mel}};

    // First call: plans and buffers; its output is what the peer compares.
    std::int64_t outFrames = 0;
    double firstSeconds = 0;
    {
      const auto firstStart = Clock::now();
      const auto first = model.prediction(inputs);
      firstSeconds = std::chrono::duration<double>(Clock::now() - firstStart).count();
      const ml::MultiArray out = first.featureValue(*first.featureNames().begin())->multiArrayValue();
      outFrames = out.shape()[1];
      if (dump) {
        writeFloats(folder / (std::string("input") + std::to_string(s) + ".f32"), m, static_cast<std::size_t>(mel.count()));
        writeFloats(folder / (std::string("output") + std::to_string(s) + ".f32"), out.dataAs<float>(), static_cast<std::size_t>(out.count()));
      }
    }
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = megabytes(platform::sys::currentResidentMemoryBytes());
    std::vector<double> times, processor;
    const std::uint64_t unplannedBefore = platform::ml::program::unplannedBufferCount();
    auto processorSeconds = [] {
      timespec t{};
      ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    for (int i = 0; i < repetitions; ++i) {
      const double cpuStart = processorSeconds();
      const auto start = Clock::now();
      auto result = model.prediction(inputs);
      times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      processor.push_back(processorSeconds() - cpuStart);
    }
    std::sort(processor.begin(), processor.end());
    const double peak = megabytes(platform::sys::peakResidentMemoryBytes()) - before;
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    std::printf("{\"dtype\": \"%s\", \"seconds\": %lld, \"frames\": %lld, \"load_s\": %.3f, \"first_s\": %.3f, "
                "\"min_s\": %.4f, \"median_s\": %.4f, "
                "\"rtf\": %.2f, \"cpu_s\": %.4f, \"peak_prediction_MB\": %.1f, \"resident_MB\": %.1f, "
                "\"unplanned_buffers\": %llu}\n",
                dtype.c_str(), static_cast<long long>(s), static_cast<long long>(outFrames), loadSeconds, firstSeconds,
                times.front(),
                median, static_cast<double>(s) / median, processor[processor.size() / 2], peak, megabytes(platform::sys::currentResidentMemoryBytes()),
                static_cast<unsigned long long>(platform::ml::program::unplannedBufferCount() - unplannedBefore));
    std::fflush(stdout);
  }
  return 0;
}

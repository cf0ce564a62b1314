// A whole dictation through the real recognizer with the Parakeet TDT 0.6B
// v3 model set at its real sizes and random weights: the log-mel
// preprocessor of the test set, the encoder of bench/parakeet_real_size.h
// (fp32 or fp16 weights), the prediction network (an embedding of 8193
// tokens into 640, two LSTM layers of 640) and the joint (1024 and 640 into
// 640, ReLU, 8193 token and 5 duration logits, the decision taken inside the
// model as the v3 joint does). The set is written once into the benchmark
// cache (the encoder's weight file is the encoder bench's, hard-linked) and a
// 15 s and a 60 s WAV of tone-coded audio are transcribed with
// AsrManager::transcribeDiskBacked, the call a dictation makes.
//
//   parakeet_dictation_bench [--cache DIR] [--dtype fp32|fp16] [--seconds 15,60] [--threads 1,2,4,0]
//                            [--repetitions N]
//
// Each thread count (0: every core the process may use) runs in a child
// process pinned to that many of those cores, so the runtime's pool takes
// that size. Per length and thread count it prints one JSON line: the
// minimum and median wall time of a transcription, the real-time factor of
// the median, the share of the wall time spent inside each model's
// predictions (summed over concurrent predictions, so with several windows
// at once a share can pass 1), the share during which no model ran (the
// recognizer's own work: audio reading, the decode loop, merging), the
// predictions made, the peak resident memory of the process during the
// transcriptions and the resident memory after loading. The shares come from
// one extra transcription through timing wrappers around the same loaded
// models; the wall times come from the plain models.
//
// With random weights the joint's decision is arbitrary: it picks a
// non-blank token at nearly every step (the blank is one of 8193), so the
// decoder runs far more often than with a trained model. The recognizer's
// own bounds hold it: at most maxSymbolsPerStep (10) tokens on one frame and
// maxTokensPerChunk (150) per window. The line says what was emitted.
#include <malloc.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "kestrelvox/asr/parakeet/asr_manager.h"
#include "kestrelvox/asr/parakeet/asr_model_version.h"
#include "kestrelvox/asr/parakeet/asr_models.h"
#include "kestrelvox/asr/shared/asr_constants.h"
#include "parakeet_real_size.h"
#include "platform/ml/model.h"
#include "platform/sys/directories.h"
#include "platform/sys/system_stats.h"
#include "speech_wav.h"
#include "test_support/audio/tone_codes.h"
#include "test_support/ml/bundle_writer.h"
#include "test_support/ml/programmatic_model.h"
#include "test_support/parakeet/parakeet_bundles.h"

namespace {

namespace fs = std::filesystem;
namespace tml = test_support::ml;
namespace ml = platform::ml;
namespace bp = bench::parakeet;
using Clock = std::chrono::steady_clock;
using tml::Arg;
using tml::ElementType;

constexpr std::int64_t kTokens = 8193;  // 8192 pieces and the blank
constexpr std::int64_t kDurations = 5;
constexpr std::int64_t kPredictor = 640;
constexpr std::int64_t kJointHidden = 640;
constexpr std::int64_t kLstmLayers = 2;
// Mel frames of one model window (240000 samples, hop 160).
constexpr std::int64_t kWindowMelFrames = kestrelvox::ASRConstants::maxModelSamples / 160 + 1;

tml::TensorSpec f32(std::vector<std::int64_t> shape) { return {ElementType::fp32, std::move(shape)}; }
tml::TensorSpec i32(std::vector<std::int64_t> shape) { return {ElementType::int32, std::move(shape)}; }
Arg v(const std::string& name) { return Arg::value(name); }
Arg ints(std::vector<double> values) {
  const auto n = static_cast<std::int64_t>(values.size());
  return Arg::tensor({ElementType::int32, {n}}, std::move(values));
}

std::vector<double> uniform(std::size_t count, double scale, std::uint64_t seed) {
  bp::Random r(seed);
  std::vector<double> values(count);
  for (auto& x : values) x = r.next(static_cast<float>(scale));
  return values;
}

// The recognizer's encoder: "mel" and "mel_length" in, "encoder" [1, 1024, T]
// and "encoder_length" out.
void writeEncoderBundle(const fs::path& folder, const std::string& name, const fs::path& weightFile,
                        const bp::BlobRefs& refs, ElementType type) {
  tml::BundleWriter w;
  auto& f = w.function("main", "ios17");
  f.input("mel", f32({1, bp::kMels, kWindowMelFrames})).input("mel_length", i32({1}));
  const std::string timeMajor = bp::writeEncoder(f, refs, type, kWindowMelFrames);
  const std::int64_t frames = bp::encoderFrames(kWindowMelFrames);
  f.operation("transpose", {{"x", v(timeMajor)}, {"perm", ints({0, 2, 1})}}, {{"encoder", f32({1, bp::kModel, frames})}})
      .operation("add", {{"x", v("mel_length")}, {"y", Arg::int32(7)}}, {{"rounded_up", i32({1})}})
      .operation("floor_div", {{"x", v("rounded_up")}, {"y", Arg::int32(8)}}, {{"encoder_length", i32({1})}})
      .output("encoder")
      .output("encoder_length");
  fs::remove_all(folder / name);
  w.write(folder, name);
  bp::linkWeights(weightFile, folder / name);
}

void writeDecoderBundle(const fs::path& folder, const std::string& name) {
  tml::BundleWriter w;
  auto& f = w.function("main", "ios17");
  f.input("targets", i32({1, 1}))
      .input("target_length", i32({1}))
      .input("h_in", f32({kLstmLayers, 1, kPredictor}))
      .input("c_in", f32({kLstmLayers, 1, kPredictor}));
  f.constant("embedding", f32({kTokens, kPredictor}), uniform(kTokens * kPredictor, 1.0, 101), tml::Storage::blob)
      .operation("gather", {{"x", v("embedding")}, {"indices", v("targets")}, {"axis", Arg::int32(0)}},
                 {{"embedded", f32({1, 1, kPredictor})}});
  const double scale = 1.0 / std::sqrt(static_cast<double>(kPredictor));
  for (std::int64_t layer = 0; layer < kLstmLayers; ++layer) {
    const std::string n = std::to_string(layer);
    const auto seed = static_cast<std::uint64_t>(200 + 10 * layer);
    f.constant("weight_ih_" + n, f32({4 * kPredictor, kPredictor}), uniform(4 * kPredictor * kPredictor, scale, seed),
               tml::Storage::blob)
        .constant("weight_hh_" + n, f32({4 * kPredictor, kPredictor}),
                  uniform(4 * kPredictor * kPredictor, scale, seed + 1), tml::Storage::blob)
        .constant("bias_" + n, f32({4 * kPredictor}), uniform(4 * kPredictor, scale, seed + 2), tml::Storage::blob);
  }
  test_support::parakeet::writePredictionLayers(f, "embedded", kLstmLayers, kPredictor, [](int layer) {
    const std::string n = std::to_string(layer);
    return test_support::parakeet::LstmLayerWeights{"weight_ih_" + n, "weight_hh_" + n, "bias_" + n};
  });
  fs::remove_all(folder / name);
  w.write(folder, name);
}

void writeJointBundle(const fs::path& folder, const std::string& name) {
  tml::BundleWriter w;
  auto& f = w.function("main", "ios17");
  const std::int64_t encoderWidth = bp::kModel, logits = kTokens + kDurations;
  f.input("encoder_step", f32({1, encoderWidth, 1})).input("decoder_step", f32({1, kPredictor, 1}));
  auto fanIn = [](std::int64_t n) { return std::sqrt(3.0 / static_cast<double>(n)); };
  f.constant("encoder_weights", f32({kJointHidden, encoderWidth}), uniform(kJointHidden * encoderWidth, fanIn(encoderWidth), 301),
             tml::Storage::blob)
      .constant("encoder_bias", f32({kJointHidden}), uniform(kJointHidden, 0.02, 302), tml::Storage::blob)
      .constant("decoder_weights", f32({kJointHidden, kPredictor}), uniform(kJointHidden * kPredictor, fanIn(kPredictor), 303),
                tml::Storage::blob)
      .constant("decoder_bias", f32({kJointHidden}), uniform(kJointHidden, 0.02, 304), tml::Storage::blob)
      .constant("output_weights", f32({logits, kJointHidden}), uniform(logits * kJointHidden, fanIn(kJointHidden), 305),
                tml::Storage::blob)
      .constant("output_bias", f32({logits}), uniform(logits, 0.02, 306), tml::Storage::blob);
  f.operation("reshape", {{"x", v("encoder_step")}, {"shape", ints({1, static_cast<double>(encoderWidth)})}},
              {{"encoder_frame", f32({1, encoderWidth})}})
      .operation("reshape", {{"x", v("decoder_step")}, {"shape", ints({1, kPredictor})}},
                 {{"decoder_frame", f32({1, kPredictor})}})
      .operation("linear", {{"x", v("encoder_frame")}, {"weight", v("encoder_weights")}, {"bias", v("encoder_bias")}},
                 {{"from_encoder", f32({1, kJointHidden})}})
      .operation("linear", {{"x", v("decoder_frame")}, {"weight", v("decoder_weights")}, {"bias", v("decoder_bias")}},
                 {{"from_decoder", f32({1, kJointHidden})}})
      .operation("add", {{"x", v("from_encoder")}, {"y", v("from_decoder")}}, {{"joined", f32({1, kJointHidden})}})
      .operation("relu", {{"x", v("joined")}}, {{"hidden", f32({1, kJointHidden})}})
      .operation("linear", {{"x", v("hidden")}, {"weight", v("output_weights")}, {"bias", v("output_bias")}},
                 {{"logits", f32({1, logits})}})
      .operation("slice_by_index", {{"x", v("logits")}, {"begin", ints({0, 0})}, {"end", ints({1, kTokens})}},
                 {{"token_logits", f32({1, kTokens})}})
      .operation("slice_by_index",
                 {{"x", v("logits")}, {"begin", ints({0, kTokens})}, {"end", ints({1, static_cast<double>(logits)})}},
                 {{"duration_logits", f32({1, kDurations})}})
      .operation("reduce_argmax", {{"x", v("token_logits")}, {"axis", Arg::int32(-1)}, {"keep_dims", Arg::boolean(true)}},
                 {{"token_index", i32({1, 1})}})
      .operation("softmax", {{"x", v("token_logits")}, {"axis", Arg::int32(-1)}}, {{"probabilities", f32({1, kTokens})}})
      .operation("reduce_max", {{"x", v("probabilities")}, {"axes", ints({-1})}, {"keep_dims", Arg::boolean(true)}},
                 {{"best_probability", f32({1, 1})}})
      .operation("reduce_argmax",
                 {{"x", v("duration_logits")}, {"axis", Arg::int32(-1)}, {"keep_dims", Arg::boolean(true)}},
                 {{"duration_index", i32({1, 1})}})
      .operation("reshape", {{"x", v("token_index")}, {"shape", ints({1, 1, 1})}}, {{"token_id", i32({1, 1, 1})}})
      .operation("reshape", {{"x", v("best_probability")}, {"shape", ints({1, 1, 1})}}, {{"token_prob", f32({1, 1, 1})}})
      .operation("reshape", {{"x", v("duration_index")}, {"shape", ints({1, 1, 1})}}, {{"duration", i32({1, 1, 1})}})
      .output("token_id")
      .output("token_prob")
      .output("duration");
  fs::remove_all(folder / name);
  w.write(folder, name);
}

int codeAt(std::int64_t f);

struct SetPaths {
  fs::path preprocessor, encoder, decoder, joint;
};

SetPaths modelSetPaths(const fs::path& cache, const std::string& dtype) {
  const fs::path folder = cache / "parakeet-dictation" / dtype;
  const kestrelvox::AsrModelFileNames names =
      kestrelvox::modelFileNames(kestrelvox::AsrModelVersion::v3, kestrelvox::ParakeetEncoderPrecision::int8);
  return {folder / kestrelvox::asr_model_files::preprocessor, folder / names.encoder, folder / names.decoder,
          folder / names.joint};
}

// Writes the model set of `dtype` under `cache`: the encoder's weight file
// and the prediction network and joint (fp32 in both sets) once, the small
// program texts on every run.
void writeModelSet(const fs::path& cache, const std::string& dtype) {
  const ElementType type = dtype == "fp16" ? ElementType::fp16 : ElementType::fp32;
  const fs::path encoderFolder = cache / "parakeet-encoder" / dtype;
  const bp::BlobRefs refs = bp::ensureEncoderWeights(encoderFolder, type);
  const SetPaths paths = modelSetPaths(cache, dtype);
  const fs::path folder = paths.encoder.parent_path();
  fs::create_directories(folder);
  test_support::parakeet::ParakeetBundleSet::writePreprocessor(folder, paths.preprocessor.filename().string());
  writeEncoderBundle(folder, paths.encoder.filename().string(), encoderFolder / "weight.bin", refs, type);
  if (!fs::exists(folder / "predictor-complete")) {
    std::cerr << "writing the prediction network and joint into " << folder << "\n";
    writeDecoderBundle(folder, paths.decoder.filename().string());
    writeJointBundle(folder, paths.joint.filename().string());
    std::ofstream(folder / "predictor-complete") << "ok\n";
  }
}

fs::path wavPath(const fs::path& cache, std::int64_t seconds) {
  return bench::writeSpeechWav(cache / "parakeet-dictation", static_cast<int>(seconds), codeAt);
}

kestrelvox::TokenVocabulary vocabulary() {
  kestrelvox::TokenVocabulary pieces;
  for (int id = 0; id < kTokens - 1; ++id) pieces[id] = "\xE2\x96\x81w" + std::to_string(id);
  return pieces;
}

// A word every four encoder frames, a second of pause every twelve.
int codeAt(std::int64_t f) {
  if (f % 150 >= 138 || f % 4 != 0) return 0;
  return static_cast<int>((f / 4) % test_support::audio::toneCodeCount()) + 1;
}

// Wall-time intervals of the predictions of every wrapped model, so the time
// during which no model ran can be told from the time inside them even when
// several windows run at once.
class PredictionLog {
 public:
  void add(int model, Clock::time_point start, Clock::time_point end) {
    std::lock_guard lock(mutex_);
    spans_.push_back({model, start, end});
  }
  void clear() {
    std::lock_guard lock(mutex_);
    spans_.clear();
  }
  // Seconds inside model `model`, summed over its predictions.
  double seconds(int model) const {
    double total = 0;
    for (const auto& s : spans_)
      if (s.model == model) total += std::chrono::duration<double>(s.end - s.start).count();
    return total;
  }
  int count(int model) const {
    return static_cast<int>(std::count_if(spans_.begin(), spans_.end(), [&](const Span& s) { return s.model == model; }));
  }
  // Seconds during which at least one prediction ran.
  double covered() const {
    std::vector<Span> sorted = spans_;
    std::sort(sorted.begin(), sorted.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    double total = 0;
    std::optional<Clock::time_point> from, to;
    for (const auto& s : sorted) {
      if (to && s.start <= *to) {
        to = std::max(*to, s.end);
        continue;
      }
      if (from) total += std::chrono::duration<double>(*to - *from).count();
      from = s.start;
      to = s.end;
    }
    if (from) total += std::chrono::duration<double>(*to - *from).count();
    return total;
  }

 private:
  struct Span {
    int model;
    Clock::time_point start, end;
  };
  std::mutex mutex_;
  std::vector<Span> spans_;
};

constexpr const char* kModelNames[] = {"preprocessor", "encoder", "decoder", "joint"};

// `inner` behind a programmatic model that logs each prediction's interval.
ml::Model timed(const ml::Model& inner, int index, PredictionLog& log, const fs::path& folder,
                std::vector<std::unique_ptr<tml::ScopedModelRegistration>>& registrations) {
  auto model = std::make_shared<tml::ProgrammaticModel>(
      inner.description(), [inner, index, &log](const ml::FeatureProvider& inputs, tml::CallContext& context) {
        const auto start = Clock::now();
        const ml::DictionaryFeatureProvider out = inner.prediction(inputs, context.options, context.stop);
        log.add(index, start, Clock::now());
        tml::Outputs outputs;
        for (const std::string& name : out.featureNames()) outputs.emplace(name, *out.featureValue(name));
        return outputs;
      });
  model->setRecordCalls(false);
  model->setRecordValues(false);
  const std::string name = std::string("dictation-bench-") + kModelNames[index];
  registrations.push_back(std::make_unique<tml::ScopedModelRegistration>(name, model));
  return ml::Model::load(tml::writeBundle(folder, name + ".mlmodelc", name));
}

kestrelvox::AsrModels modelSet(ml::Model preprocessor, ml::Model encoder, ml::Model decoder, ml::Model joint) {
  ml::ModelConfiguration cpu;
  cpu.computeUnits = ml::ComputeUnits::cpuOnly;
  return kestrelvox::AsrModels(std::move(encoder), std::move(preprocessor), std::move(decoder), std::move(joint),
                               std::nullopt, cpu, vocabulary(), kestrelvox::AsrModelVersion::v3);
}

double mib(std::optional<std::uint64_t> bytes) { return bench::megabytes(bytes); }

int runChild(const fs::path& cache, const std::string& dtype, const std::vector<std::int64_t>& seconds, int repetitions,
             unsigned threads) {
  const SetPaths paths = modelSetPaths(cache, dtype);
  std::vector<fs::path> wavs;
  for (const std::int64_t s : seconds) wavs.push_back(wavPath(cache, s));

  ml::ModelConfiguration cpu;
  cpu.computeUnits = ml::ComputeUnits::cpuOnly;
  malloc_trim(0);
  const auto loadStart = Clock::now();
  const ml::Model preprocessor = ml::Model::load(paths.preprocessor, cpu);
  const ml::Model encoder = ml::Model::load(paths.encoder, cpu);
  const ml::Model decoder = ml::Model::load(paths.decoder, cpu);
  const ml::Model joint = ml::Model::load(paths.joint, cpu);
  const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();

  PredictionLog log;
  std::vector<std::unique_ptr<tml::ScopedModelRegistration>> registrations;
  const fs::path wrappers = cache / "parakeet-dictation" / ("wrappers-" + std::to_string(::getpid()));
  kestrelvox::AsrManager plain{kestrelvox::ASRConfig::defaultConfig(), modelSet(preprocessor, encoder, decoder, joint)};
  kestrelvox::AsrManager timing{
      kestrelvox::ASRConfig::defaultConfig(),
      modelSet(timed(preprocessor, 0, log, wrappers, registrations), timed(encoder, 1, log, wrappers, registrations),
               timed(decoder, 2, log, wrappers, registrations), timed(joint, 3, log, wrappers, registrations))};
  fs::remove_all(wrappers);
  const double loadedMiB = mib(platform::sys::currentResidentMemoryBytes());

  for (std::size_t i = 0; i < seconds.size(); ++i) {
    kestrelvox::TdtDecoderState state = kestrelvox::TdtDecoderState::make(2);
    // First call: plans and buffers of every model at these shapes.
    plain.transcribeDiskBacked(wavs[i], state);
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    std::vector<double> times;
    kestrelvox::ASRResult result;
    for (int r = 0; r < repetitions; ++r) {
      const auto start = Clock::now();
      result = plain.transcribeDiskBacked(wavs[i], state);
      times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    const double peakMiB = mib(platform::sys::peakResidentMemoryBytes());
    const bench::Figures wall = bench::summarize(times);

    timing.transcribeDiskBacked(wavs[i], state);  // the wrappers' own first call
    log.clear();
    const auto start = Clock::now();
    const kestrelvox::ASRResult timedResult = timing.transcribeDiskBacked(wavs[i], state);
    const double timedWall = std::chrono::duration<double>(Clock::now() - start).count();

    std::size_t words = 0;
    for (std::size_t at = 0; (at = result.text.find(' ', at)) != std::string::npos; ++at) ++words;
    std::printf("{\"dtype\": \"%s\", \"seconds\": %lld, \"threads\": %u, \"min_s\": %.4f, \"median_s\": %.4f, \"rtf\": %.1f",
                dtype.c_str(), static_cast<long long>(seconds[i]), threads, wall.min, wall.median,
                static_cast<double>(seconds[i]) / wall.median);
    std::printf(", \"timed_run_s\": %.4f", timedWall);
    for (int m = 0; m < 4; ++m) std::printf(", \"%s_share\": %.3f", kModelNames[m], log.seconds(m) / timedWall);
    std::printf(", \"outside_models_share\": %.3f", 1.0 - log.covered() / timedWall);
    std::printf(", \"predictions\": {\"preprocessor\": %d, \"encoder\": %d, \"decoder\": %d, \"joint\": %d}", log.count(0),
                log.count(1), log.count(2), log.count(3));
    std::printf(", \"tokens\": %zu, \"words\": %zu, \"same_text_timed\": %s",
                result.tokenTimings ? result.tokenTimings->size() : std::size_t{0}, words + (result.text.empty() ? 0 : 1),
                timedResult.text == result.text ? "true" : "false");
    std::printf(", \"peak_MB\": %.0f, \"loaded_MB\": %.0f, \"load_s\": %.2f}\n", peakMiB, loadedMiB, loadSeconds);
    std::fflush(stdout);
  }
  return 0;
}

// The first `count` cores of those the process may use.
cpu_set_t firstCores(unsigned count) {
  cpu_set_t allowed, chosen;
  CPU_ZERO(&chosen);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) throw std::runtime_error("sched_getaffinity failed");
  unsigned taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &chosen);
    ++taken;
  }
  return chosen;
}

unsigned allowedCores() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&allowed));
}

}  // namespace

int main(int argc, char** argv) {
  fs::path cache = platform::sys::cacheHome() / "kestrelvox-bench";
  std::string dtype = "fp32", secondsList = "15,60", threadList = "1,2,4,0";
  int repetitions = 5;
  std::optional<unsigned> child;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
        return argv[++i];
      };
      if (a == "--cache") cache = next();
      else if (a == "--dtype") dtype = next();
      else if (a == "--seconds") secondsList = next();
      else if (a == "--threads") threadList = next();
      else if (a == "--repetitions") repetitions = std::max(1, static_cast<int>(bp::numberList(next()).at(0)));
      else if (a == "--child") child = static_cast<unsigned>(bp::numberList(next()).at(0));
      else throw std::invalid_argument("unknown argument " + a);
    }
    if (dtype != "fp32" && dtype != "fp16") throw std::invalid_argument("--dtype is fp32 or fp16");
    const std::vector<std::int64_t> seconds = bp::numberList(secondsList);
    for (const std::int64_t s : seconds)
      if (s < 1) throw std::invalid_argument("--seconds takes whole seconds of at least 1");
    if (child) return runChild(cache, dtype, seconds, repetitions, *child);

    // Written here, so that no child's time includes it.
    writeModelSet(cache, dtype);
    for (const std::int64_t s : seconds) wavPath(cache, s);
    const unsigned all = allowedCores();
    for (const std::int64_t n : bp::numberList(threadList)) {
      const unsigned threads = n <= 0 ? all : std::min<unsigned>(static_cast<unsigned>(n), all);
      const pid_t pid = ::fork();
      if (pid < 0) throw std::runtime_error("fork failed");
      if (pid == 0) {
        const cpu_set_t cores = firstCores(threads);
        ::sched_setaffinity(0, sizeof cores, &cores);
        const std::string count = std::to_string(threads), reps = std::to_string(repetitions);
        std::vector<std::string> args = {argv[0], "--cache", cache.string(), "--dtype", dtype, "--seconds", secondsList,
                                         "--repetitions", reps, "--child", count};
        std::vector<char*> raw;
        for (auto& s : args) raw.push_back(s.data());
        raw.push_back(nullptr);
        ::execv("/proc/self/exe", raw.data());
        ::_exit(127);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "the run on " << threads << " threads failed\n";
        return 1;
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
}

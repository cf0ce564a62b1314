#include "talvex/core/local_transcriber.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kestrelvox/asr/parakeet/asr_model_version.h"
#include "kestrelvox/asr/shared/asr_types.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "platform/speech/speech_recognizer.h"
#include "talvex/core/apple_request.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/base/text_file.h"
#include "test_support/parakeet/synthetic_parakeet.h"

namespace talvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrelvox::ASRResult;
using kestrelvox::AsrModelVersion;
using kestrelvox::TokenTiming;
using test_support::audio::FileKind;
using test_support::audio::writeAudioFile;
using test_support::parakeet::audioForFrameCodes;
using test_support::parakeet::kBlank;
using test_support::parakeet::kMark;
using test_support::parakeet::ParakeetScript;
using test_support::parakeet::SyntheticParakeetModels;

constexpr int kFrameSamples = 1280;  // one encoder frame at 16 kHz

// ---- Segmentation ----

TEST(LocalTranscriberSegments, FollowPausesLengthAndTheCallersTrack) {
  const auto timing = [](std::string token, double start, double end) {
    TokenTiming timing;
    timing.token = std::move(token);
    timing.startTime = start;
    timing.endTime = end;
    return timing;
  };
  const auto untimed = [](std::string text, double duration, bool emptyTimings = false) {
    ASRResult result;
    result.text = std::move(text);
    result.duration = duration;
    if (emptyTimings) result.tokenTimings.emplace();
    return result;
  };
  const auto timed = [](std::vector<TokenTiming> timings) {
    ASRResult result;
    result.tokenTimings = std::move(timings);
    return result;
  };
  std::vector<TokenTiming> longRun;
  for (int i = 0; i <= 18; ++i) longRun.push_back(timing(" w", i, i + 0.5));

  struct Expected {
    double start, end;
    std::string text;
  };
  struct Case {
    const char* name;
    ASRResult result;
    double offset;
    std::vector<Expected> expected;
  } cases[] = {
      {"no timings, no text", untimed("", 3), 0, {}},
      {"no timings: one untrimmed segment over the audio", untimed(" hi ", 3), 2, {{2, 5, " hi "}}},
      {"empty timings count as none",
       untimed("x", 1.5, true),
       0,
       {{0, 1.5, "x"}}},
      {"a pause of 1.6 s before a word",
       timed(std::vector{timing(" hello", 0, 0.4), timing(" world", 2.0, 2.3)}),
       0,
       {{0, 0.4, "hello"}, {2.0, 2.3, "world"}}},
      {"a pause before a piece inside a word",
       timed(std::vector{timing(" hel", 0, 0.4), timing("lo", 2.0, 2.3)}),
       0,
       {{0, 2.3, "hello"}}},
      {"a pause of exactly 1.2 s",
       timed(std::vector{timing(" a", 0, 0.5), timing(" b", 1.7, 1.9)}),
       0,
       {{0, 1.9, "a b"}}},
      {"cut at the first word ending more than 18 s after the start",
       timed(longRun),
       0,
       {{0, 17.5, "w w w w w w w w w w w w w w w w w w"}, {18, 18.5, "w"}}},
      {"offset added to every time",
       timed(std::vector{timing(" one", 1, 1.5), timing(" two", 4, 4.5)}),
       30,
       {{31, 31.5, "one"}, {34, 34.5, "two"}}},
      {"the final segment is kept when it trims to nothing",
       timed(std::vector{timing(" a", 0, 0.3), timing(" ", 2.0, 2.1)}),
       0,
       {{0, 0.3, "a"}, {2.0, 2.1, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TranscriptSegment> segments = LocalTranscriber::segments(c.result, "Microphone", c.offset);
    ASSERT_EQ(segments.size(), c.expected.size());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      EXPECT_DOUBLE_EQ(segments[i].start, c.expected[i].start);
      EXPECT_DOUBLE_EQ(segments[i].end, c.expected[i].end);
      EXPECT_EQ(segments[i].text, c.expected[i].text);
      EXPECT_EQ(segments[i].track, "Microphone");
      EXPECT_EQ(segments[i].revision, 0);
      EXPECT_TRUE(segments[i].isFinal);
      EXPECT_FALSE(segments[i].language.has_value());
      ids.insert(segments[i].id.toString());
    }
    EXPECT_EQ(ids.size(), segments.size());
  }
}

TEST(EngineChoiceAndErrors, RawValuesAndDescriptions) {
  EXPECT_EQ(EngineChoice::allCases(), (std::array{EngineChoice::parakeet, EngineChoice::apple}));
  EXPECT_EQ(EngineChoice::parakeet.rawValue(), "Parakeet");
  EXPECT_EQ(EngineChoice::apple.id(), "Apple Speech");
  EXPECT_EQ(EngineChoice::fromRawValue("Apple Speech"), EngineChoice::apple);
  EXPECT_EQ(EngineChoice::fromRawValue("parakeet"), std::nullopt);

  EXPECT_STREQ(TranscriptionError(TranscriptionError::Kind::appleUnavailable).what(),
               "On-device Portuguese is unavailable in Apple Speech on this computer. Use Parakeet.");
  EXPECT_STREQ(TranscriptionError(TranscriptionError::Kind::timeout).what(),
               "Apple Speech timed out. Try again or use Parakeet.");
}

TEST(ParakeetVocabulary, DecimalIdKeysOnlyAndEachIdOnce) {
  EXPECT_EQ(decodeParakeetVocabulary(R"({"7": "a", "+8": "b", "-1": "c", "x": "d", "1e2": "e", "": "f",
                                         "99999999999999999999": "g", "4294967296": "h"})"),
            (std::unordered_map<int, std::string>{{7, "a"}, {8, "b"}, {-1, "c"}}));

  struct Case {
    const char* json;
    const char* message;
  } failures[] = {
      {R"({"7": "a", "07": "b"})", "token id 7 twice"},
      {R"({"+7": "a", "7": "b"})", "token id 7 twice"},
      {R"({"1": 2})", "\"1\" is not a string"},
      {R"(["a", "b"])", "not a JSON object"},
      {R"({"1": "a")", "not valid JSON"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.json);
    try {
      decodeParakeetVocabulary(c.json);
      ADD_FAILURE() << "decoded";
    } catch (const VocabularyDecodingError& error) {
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.message));
    }
  }
}

// ---- Parakeet path ----

// Words spoken over three frames each, with code id * 10 for word id, so
// that resampled audio still holds every word's code in whole frames.
ParakeetScript wordScript() {
  ParakeetScript script(kBlank);
  for (int id = 1; id <= 4; ++id) {
    script.on(id * 10, {.token = id});
    script.on(id * 10, id, {.token = kBlank, .probability = 1.0f});
  }
  return script;
}

kestrelvox::TokenVocabulary wordVocabulary() {
  return {{1, kMark + "one"}, {2, kMark + "two"}, {3, kMark + "three"}, {4, kMark + "four"}};
}

// 16 kHz audio of `frames` frames with word id at each start frame.
std::vector<float> speech(int frames, const std::map<int, int>& words) {
  std::vector<int> codes(static_cast<std::size_t>(frames), 0);
  for (auto [frame, id] : words) std::fill_n(codes.begin() + frame, 3, id * 10);
  return audioForFrameCodes(codes, static_cast<std::size_t>(frames) * kFrameSamples);
}

// A private data home whose models directory can hold the synthetic set.
class ParakeetHome : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_DATA_HOME", home_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  fs::path install() { return models_.install(home_.path() / "Kestrelvox" / "Models"); }
  fs::path writeWav(const std::string& name, const std::vector<float>& samples) {
    const fs::path path = home_ / name;
    writeAudioFile(path, {samples}, 16000, FileKind::wav16);
    return path;
  }
  // Loads of the model set since the set was made (which loads it once).
  int loads() const { return models_.preprocessorProgram().loadCount() - madeWith_; }

  test_support::TemporaryDirectory home_;
  SyntheticParakeetModels models_{AsrModelVersion::v3, wordScript(), wordVocabulary()};
  const int madeWith_ = models_.preprocessorProgram().loadCount();
};

TEST_F(ParakeetHome, NothingInstalledMeansModelMissing) {
  EXPECT_FALSE(LocalTranscriber::isInstalled());
  EXPECT_EQ(LocalTranscriber::modelDirectory().parent_path(), home_.path() / "Kestrelvox" / "Models");
  LocalTranscriber transcriber;
  try {
    transcriber.transcribe(writeWav("a.wav", speech(20, {{5, 1}})), EngineChoice::parakeet, "Microphone", 0);
    ADD_FAILURE() << "transcribed without a model";
  } catch (const TranscriptionError& error) {
    EXPECT_EQ(error.kind(), TranscriptionError::Kind::modelMissing);
    EXPECT_STREQ(error.what(), "Set up Parakeet in Settings before transcribing.");
  }
}

TEST_F(ParakeetHome, RecordingAt48kHzComesBackAsTimedSegments) {
  const fs::path folder = install();
  EXPECT_EQ(folder, LocalTranscriber::modelDirectory());
  EXPECT_TRUE(LocalTranscriber::isInstalled());
  // "one two", a pause of 2.4 s, "three"; 8 s in all.
  const std::vector<float> at16k = speech(100, {{10, 1}, {20, 2}, {50, 3}});
  std::vector<float> at48k;
  for (float sample : at16k) at48k.insert(at48k.end(), 3, sample);
  const fs::path file = home_ / "microphone.caf";
  writeAudioFile(file, {at48k}, 48000, FileKind::caf16);

  LocalTranscriber transcriber;
  const std::vector<TranscriptSegment> segments =
      transcriber.transcribe(file, EngineChoice::parakeet, "Microphone", 10);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].text, "one two");
  EXPECT_EQ(segments[1].text, "three");
  EXPECT_NEAR(segments[0].start, 10 + 10 * 0.08, 0.1);
  EXPECT_NEAR(segments[1].start, 10 + 50 * 0.08, 0.1);
  EXPECT_LT(segments[0].end, segments[1].start);
  EXPECT_EQ(segments[1].track, "Microphone");
  // The models were loaded with the compute units of their roles.
  const auto units = [](const test_support::ml::ProgrammaticModel& program) {
    return program.calls().front().computeUnits;
  };
  EXPECT_EQ(units(models_.preprocessorProgram()), platform::ml::ComputeUnits::cpuOnly);
  EXPECT_EQ(units(*models_.encoderProgram()), platform::ml::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(units(models_.jointProgram()), platform::ml::ComputeUnits::cpuAndNeuralEngine);
}

TEST_F(ParakeetHome, ProgressTellsOfTheLoadOnlyUntilTheModelIsLoaded) {
  install();
  const fs::path file = writeWav("a.wav", speech(20, {{5, 1}}));
  LocalTranscriber transcriber;
  std::vector<std::string> texts;
  const auto record = [&](const std::string& text) { texts.push_back(text); };
  EXPECT_EQ(transcriber.transcribe(file, EngineChoice::parakeet, "", 0, record).at(0).text, "one");
  EXPECT_EQ(texts, (std::vector<std::string>{"Loading local Parakeet model\u2026", "Transcribing on this computer\u2026"}));
  texts.clear();
  transcriber.transcribe(file, EngineChoice::parakeet, "", 0, record);
  EXPECT_EQ(texts, std::vector<std::string>{"Transcribing on this computer\u2026"});
  EXPECT_EQ(loads(), 1);
}

// The vocabulary file replaced by a named pipe: a load blocks reading it
// until the test writes the vocabulary.
class HeldVocabulary {
 public:
  explicit HeldVocabulary(fs::path path) : path_(std::move(path)) {
    fs::remove(path_);
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }
  ~HeldVocabulary() { release(); }
  void release() {
    if (released_) return;
    released_ = true;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string json = R"({"1": "\u2581one", "2": "\u2581two"})";
    [[maybe_unused]] const auto written = ::write(fd, json.data(), json.size());
    ::close(fd);
  }

 private:
  fs::path path_;
  bool released_ = false;
};

TEST_F(ParakeetHome, ConcurrentCallersShareOneLoadAndACancelledWaiterLeavesIt) {
  const fs::path folder = install();
  const fs::path file = writeWav("a.wav", speech(20, {{5, 1}, {12, 2}}));
  LocalTranscriber transcriber;
  HeldVocabulary vocabulary(folder / "parakeet_vocab.json");

  std::mutex mutex;
  std::condition_variable changed;
  int askedToLoad = 0;
  const auto onProgress = [&](const std::string& text) {
    if (text != "Loading local Parakeet model\u2026") return;
    std::lock_guard guard(mutex);
    ++askedToLoad;
    changed.notify_all();
  };
  const auto waitForCallers = [&](int count) {
    std::unique_lock guard(mutex);
    ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return askedToLoad >= count; }));
  };

  std::vector<std::string> texts(2);
  std::jthread first([&] { texts[0] = transcriber.transcribe(file, EngineChoice::parakeet, "", 0, onProgress)[0].text; });
  waitForCallers(1);
  std::jthread second([&] { texts[1] = transcriber.transcribe(file, EngineChoice::parakeet, "", 0, onProgress)[0].text; });
  waitForCallers(2);

  // A third caller that gives up waiting leaves at once; the load goes on.
  std::stop_source cancel;
  std::atomic<bool> cancelled{false};
  std::jthread third([&] {
    try {
      transcriber.preload(cancel.get_token());
    } catch (const kestrelvox::CancellationError&) {
      cancelled = true;
    }
  });
  std::this_thread::sleep_for(50ms);
  const auto cancelledAt = std::chrono::steady_clock::now();
  cancel.request_stop();
  third.join();
  EXPECT_TRUE(cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 1s);

  vocabulary.release();
  first.join();
  second.join();
  EXPECT_EQ(texts, (std::vector<std::string>{"one two", "one two"}));
  EXPECT_EQ(loads(), 1);
  EXPECT_EQ(models_.jointProgram().loadCount(), models_.preprocessorProgram().loadCount());
}

TEST_F(ParakeetHome, AFailedLoadLeavesTheModelUnloadedUntilRepaired) {
  const fs::path folder = install();
  const fs::path vocabulary = folder / "parakeet_vocab.json";
  test_support::writeTextFile(vocabulary, "{not json");
  LocalTranscriber transcriber;
  EXPECT_THROW(transcriber.preload(), TranscriptionError);
  const std::vector<float> samples = speech(20, {{5, 2}});
  EXPECT_THROW(transcriber.transcribeSamples(samples), TranscriptionError);

  test_support::writeTextFile(vocabulary, R"({"1": "\u2581one", "2": "\u2581two"})");
  EXPECT_EQ(transcriber.transcribeSamples(samples), "two");
  EXPECT_EQ(loads(), 1);
}

// ---- System recognizer path ----

namespace psp = platform::speech;

// How the scripted recognizer answers one request.
struct Answer {
  std::optional<std::string> finalText{};
  bool error = false;
  // Sent after the first answer, which must still decide the outcome.
  bool laterAnswers = false;
  // Never answers.
  bool silent = false;
};

class ScriptedRecognizer : public psp::SpeechRecognizer {
 public:
  struct Seen {
    double seconds;
    bool onDevice, partials, punctuation, ended;
  };

  explicit ScriptedRecognizer(std::vector<Answer> answers) : answers_(std::move(answers)) {}
  ~ScriptedRecognizer() override {
    for (std::thread& thread : threads_) thread.join();
  }

  bool supportsOnDeviceRecognition() const override { return onDevice; }

  std::shared_ptr<psp::RecognitionTask> recognitionTask(std::shared_ptr<psp::AudioBufferRecognitionRequest> request,
                                                           psp::RecognitionResultHandler handler) override {
    std::lock_guard guard(mutex_);
    seen_.push_back({static_cast<double>(request->frameCount()) / request->sampleRate(),
                     request->requiresOnDeviceRecognition, request->shouldReportPartialResults,
                     request->addsPunctuation, request->audioEnded()});
    const Answer answer = seen_.size() <= answers_.size() ? answers_[seen_.size() - 1] : Answer{.finalText = ""};
    auto task = std::make_shared<Task>(this);
    if (!answer.silent) {
      // The framework answers on a queue of its own.
      threads_.emplace_back([answer, handler] {
        const std::exception_ptr failure = std::make_exception_ptr(std::runtime_error("recognizer failed"));
        const auto result = answer.finalText ? std::optional(psp::RecognitionResult{*answer.finalText, true})
                                             : std::nullopt;
        handler(psp::RecognitionResult{"partial", false}, nullptr);
        handler(result, answer.error ? failure : nullptr);
        if (answer.laterAnswers) {
          handler(std::nullopt, failure);
          handler(psp::RecognitionResult{"later", true}, nullptr);
        }
      });
    }
    return task;
  }

  std::vector<Seen> seen() const {
    std::lock_guard guard(mutex_);
    return seen_;
  }
  int cancels() const { return cancels_; }

  bool onDevice = true;

 private:
  struct Task : psp::RecognitionTask {
    explicit Task(ScriptedRecognizer* owner) : owner(owner) {}
    void cancel() override { ++owner->cancels_; }
    ScriptedRecognizer* owner;
  };

  std::vector<Answer> answers_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<std::thread> threads_;
  std::atomic<int> cancels_{0};
};

class ScriptedSpeech : public psp::SpeechService {
 public:
  explicit ScriptedSpeech(std::shared_ptr<ScriptedRecognizer> recognizer) : recognizer_(std::move(recognizer)) {}
  psp::AuthorizationStatus requestAuthorization() override { return status; }
  std::shared_ptr<psp::SpeechRecognizer> recognizer(const std::string& locale) override {
    locales.push_back(locale);
    return recognizer_;
  }
  psp::AuthorizationStatus status = psp::AuthorizationStatus::authorized;
  std::vector<std::string> locales;

 private:
  std::shared_ptr<ScriptedRecognizer> recognizer_;
};

class SystemRecognizerPath : public ::testing::Test {
 protected:
  LocalTranscriber transcriberWith(std::vector<Answer> answers, std::chrono::milliseconds timeout = 60s) {
    recognizer = std::make_shared<ScriptedRecognizer>(std::move(answers));
    speech = std::make_shared<ScriptedSpeech>(recognizer);
    return LocalTranscriber({.speechService = speech, .appleRequestTimeout = timeout});
  }
  // Quiet noise at 8 kHz.
  fs::path file(double seconds) {
    const fs::path path = files / "audio.wav";
    writeAudioFile(path, {test_support::audio::noise(static_cast<std::size_t>(seconds * 8000), 1, 0.01f)}, 8000,
                   FileKind::wav16);
    return path;
  }

  test_support::TemporaryDirectory files;
  std::shared_ptr<ScriptedRecognizer> recognizer;
  std::shared_ptr<ScriptedSpeech> speech;
};

TEST_F(SystemRecognizerPath, ReadsTwentyFiveSecondChunksIntoOneSegmentEach) {
  LocalTranscriber transcriber = transcriberWith({{.finalText = "Olá."}, {.finalText = ""}, {.finalText = "Tchau."}});
  const std::vector<TranscriptSegment> segments =
      transcriber.transcribe(file(60), EngineChoice::apple, "Microphone", 5);
  EXPECT_EQ(speech->locales, std::vector<std::string>{"pt-BR"});
  const auto seen = recognizer->seen();
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(seen[i].seconds, i < 2 ? 25 : 10);
    EXPECT_TRUE(seen[i].onDevice && seen[i].punctuation && seen[i].ended);
    EXPECT_FALSE(seen[i].partials);
  }
  // The empty middle chunk gives no segment.
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].text, "Olá.");
  EXPECT_DOUBLE_EQ(segments[0].start, 5);
  EXPECT_DOUBLE_EQ(segments[0].end, 30);
  EXPECT_EQ(segments[1].text, "Tchau.");
  EXPECT_DOUBLE_EQ(segments[1].start, 55);
  EXPECT_DOUBLE_EQ(segments[1].end, 65);
  EXPECT_EQ(segments[1].track, "Microphone");

  // An empty file sends no request.
  const fs::path empty = files / "empty.wav";
  writeAudioFile(empty, {}, 8000, FileKind::wav16);
  EXPECT_TRUE(transcriber.transcribe(empty, EngineChoice::apple, "Microphone", 0).empty());
  EXPECT_EQ(recognizer->seen().size(), 3u);
}

TEST_F(SystemRecognizerPath, TheFirstOutcomeDecides) {
  // A final result that comes with an error is applied; what follows it is ignored.
  LocalTranscriber transcriber = transcriberWith({{.finalText = "primeiro", .error = true, .laterAnswers = true},
                                                  {.error = true}});
  const fs::path path = file(30);
  try {
    transcriber.transcribe(path, EngineChoice::apple, "", 0);
    ADD_FAILURE() << "the recognizer's error was lost";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "recognizer failed");
  }
  LocalTranscriber again = transcriberWith({{.finalText = "primeiro", .error = true, .laterAnswers = true}});
  writeAudioFile(path, {test_support::audio::noise(8000, 1, 0.01f)}, 8000, FileKind::wav16);
  const auto segments = again.transcribe(path, EngineChoice::apple, "", 0);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].text, "primeiro");
}

TEST_F(SystemRecognizerPath, ARequestThatNeverAnswersTimesOut) {
  LocalTranscriber transcriber = transcriberWith({{.silent = true}}, 30ms);
  try {
    transcriber.transcribe(file(3), EngineChoice::apple, "", 0);
    ADD_FAILURE() << "no time-out";
  } catch (const TranscriptionError& error) {
    EXPECT_EQ(error.kind(), TranscriptionError::Kind::timeout);
    EXPECT_STREQ(error.what(), "Apple Speech timed out. Try again or use Parakeet.");
  }
  EXPECT_EQ(recognizer->cancels(), 1);
}

TEST_F(SystemRecognizerPath, CancellingDuringARequestEndsItAtOnce) {
  LocalTranscriber transcriber = transcriberWith({{.silent = true}});
  const fs::path path = file(3);
  std::stop_source cancel;
  std::jthread canceller([&] {
    while (recognizer->seen().empty()) std::this_thread::sleep_for(1ms);
    cancel.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(transcriber.transcribe(path, EngineChoice::apple, "", 0, {}, cancel.get_token()),
               kestrelvox::CancellationError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(recognizer->cancels(), 1);
}

TEST_F(SystemRecognizerPath, RefusalsBeforeAnyAudioIsRead) {
  struct Case {
    psp::AuthorizationStatus status;
    bool hasRecognizer, onDevice;
    TranscriptionError::Kind expected;
  } cases[] = {
      {psp::AuthorizationStatus::denied, true, true, TranscriptionError::Kind::applePermission},
      {psp::AuthorizationStatus::notDetermined, true, true, TranscriptionError::Kind::applePermission},
      {psp::AuthorizationStatus::authorized, false, true, TranscriptionError::Kind::appleUnavailable},
      {psp::AuthorizationStatus::authorized, true, false, TranscriptionError::Kind::appleUnavailable},
  };
  for (const Case& c : cases) {
    auto recognizer = std::make_shared<ScriptedRecognizer>(std::vector<Answer>{});
    recognizer->onDevice = c.onDevice;
    auto service = std::make_shared<ScriptedSpeech>(c.hasRecognizer ? recognizer : nullptr);
    service->status = c.status;
    LocalTranscriber transcriber({.speechService = service});
    try {
      transcriber.transcribe(files / "missing.wav", EngineChoice::apple, "", 0);
      ADD_FAILURE() << "not refused";
    } catch (const TranscriptionError& error) {
      EXPECT_EQ(error.kind(), c.expected);
    }
  }
  // This platform's own service has no recognizer.
  LocalTranscriber onLinux;
  try {
    onLinux.transcribe(file(1), EngineChoice::apple, "", 0);
    ADD_FAILURE() << "not refused";
  } catch (const TranscriptionError& error) {
    EXPECT_STREQ(error.what(), "On-device Portuguese is unavailable in Apple Speech on this computer. Use Parakeet.");
  }
}

// A source whose header promises more frames than its reads deliver.
class StarvedSource : public apple_speech::AudioChunkSource {
 public:
  const platform::audio::AudioFormat& processingFormat() const override { return format_; }
  std::int64_t length() const override { return 100; }
  std::int64_t framePosition() const override { return 0; }
  void read(platform::audio::PCMBuffer& buffer, std::uint32_t) override { buffer.setFrameLength(0); }

 private:
  platform::audio::AudioFormat format_ =
      *platform::audio::AudioFormat::make(platform::audio::AudioCommonFormat::pcmFloat32, 8000, 1, false);
};

TEST(SystemRecognizerChunks, AReadThatDeliversNothingIsInvalidAudio) {
  StarvedSource source;
  int requests = 0;
  try {
    apple_speech::transcribeInChunks(
        source, [&](const platform::audio::PCMBuffer&) { return std::to_string(++requests); }, "", 0);
    ADD_FAILURE() << "no error";
  } catch (const TranscriptionError& error) {
    EXPECT_EQ(error.kind(), TranscriptionError::Kind::invalidAudio);
  }
  EXPECT_EQ(requests, 0);
}

}  // namespace
}  // namespace talvex

#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kestrelvox/diarizer/diarizer_timeline/diarizer.h"
#include "kestrelvox/shared/audio/audio_converter.h"
#include "test_support/audio/audio_generators.h"
#include "test_support/base/temporary_directory.h"
#include "test_support/ml/programmatic_model.h"

// One test suite for every kestrelvox::Diarizer, run on synthetic models.
// A diarizer's test file provides a kit and instantiates the suite:
//
//   struct MyKit {
//     std::shared_ptr<kestrelvox::Diarizer> ready();         // on synthetic models
//     std::shared_ptr<kestrelvox::Diarizer> withoutModel();
//     std::vector<int> voices();                              // three the models tell apart
//     std::vector<float> audio(const std::vector<int>& script);  // one voice per model frame
//     double sampleRate();                                    // the model's rate
//     bool isNotInitialized(const std::exception& error);
//     bool isInvalidAudio(const std::exception& error);       // the refusal of unusable samples
//     std::vector<ModelOutputCase> modelOutputCases();         // outputs the diarizer reads
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Mine, DiarizerProtocol, ::testing::Types<MyKit>);
namespace test_support::diarizer {

// A model output the diarizer reads, an element of it read on the first
// chunk, and the error text (what()) that names it when that element is not
// finite.
struct ModelOutputCase {
  test_support::ml::ProgrammaticModel* model = nullptr;
  std::string output;
  std::int64_t index = 0;
  std::string message;
};

using Turn = std::pair<std::int64_t, std::int64_t>;
using SlotTurns = std::map<std::int64_t, std::vector<Turn>>;

// Every speaker's turns (finalized and tentative), by slot.
inline SlotTurns slotTurns(const kestrelvox::DiarizerTimeline& timeline) {
  SlotTurns out;
  for (const auto& [slot, speaker] : timeline.speakers()) {
    for (const auto& s : speaker->finalizedSegments()) out[slot].emplace_back(s.startFrame, s.endFrame);
    for (const auto& s : speaker->tentativeSegments()) out[slot].emplace_back(s.startFrame, s.endFrame);
  }
  return out;
}

// The scripted turns of each voice, in order of first appearance.
inline std::vector<std::vector<Turn>> scriptTurns(const std::vector<int>& script) {
  std::vector<int> order;
  std::map<int, std::vector<Turn>> byVoice;
  for (std::size_t f = 0; f < script.size(); ++f) {
    const int voice = script[f];
    if (voice == 0) continue;
    if (byVoice.find(voice) == byVoice.end()) order.push_back(voice);
    auto& turns = byVoice[voice];
    const auto frame = static_cast<std::int64_t>(f);
    if (f > 0 && script[f - 1] == voice) {
      turns.back().second = frame + 1;
    } else {
      turns.emplace_back(frame, frame + 1);
    }
  }
  std::vector<std::vector<Turn>> out;
  for (int voice : order) out.push_back(byVoice[voice]);
  return out;
}

inline void expectTurnsNear(const std::vector<Turn>& got, const std::vector<Turn>& expected, std::int64_t tolerance) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].first, expected[i].first, tolerance) << "turn " << i;
    EXPECT_NEAR(got[i].second, expected[i].second, tolerance) << "turn " << i;
  }
}

template <typename Kit>
class DiarizerProtocol : public ::testing::Test {
 protected:
  // Three voices taking turns with pauses, about 17 s.
  std::vector<int> script() {
    const auto v = kit.voices();
    std::vector<int> s;
    const auto say = [&](int voice, int frames) { s.insert(s.end(), frames, voice); };
    say(0, 5), say(v[0], 30), say(0, 6), say(v[1], 25), say(0, 8), say(v[0], 20), say(0, 5), say(v[2], 30);
    say(0, 10), say(v[1], 22), say(0, 6), say(v[2], 18), say(0, 25);
    return s;
  }
  void expectNotInitialized(const std::function<void()>& body) {
    try {
      body();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
      EXPECT_TRUE(kit.isNotInitialized(error)) << error.what();
    }
  }

  Kit kit;
};

TYPED_TEST_SUITE_P(DiarizerProtocol);

TYPED_TEST_P(DiarizerProtocol, NothingBufferedGivesNothing) {
  auto diarizer = this->kit.ready();
  EXPECT_TRUE(diarizer->isAvailable());
  EXPECT_FALSE(diarizer->process());
  EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
  EXPECT_FALSE(diarizer->timeline()->hasSegments());

  // Without a model: the not-initialized error, the timeline untouched.
  auto bare = this->kit.withoutModel();
  EXPECT_FALSE(bare->isAvailable());
  this->expectNotInitialized([&] { bare->process(); });
  this->expectNotInitialized([&] { bare->finalizeSession(); });
  this->expectNotInitialized([&] { bare->processComplete(std::vector<float>(100, 0.0f), std::nullopt, std::nullopt, true); });
  EXPECT_EQ(bare->timeline()->numFrames(), 0);
}

TYPED_TEST_P(DiarizerProtocol, FinalizingEndsTheStream) {
  auto diarizer = this->kit.ready();
  diarizer->addAudio(this->kit.audio(this->script()));
  diarizer->process();
  EXPECT_TRUE(diarizer->finalizeSession());
  EXPECT_FALSE(diarizer->finalizeSession());
  const auto timeline = diarizer->timeline();
  EXPECT_EQ(timeline->numTentativeFrames(), 0);
  EXPECT_EQ(timeline->numFinalizedFrames(), diarizer->numFramesProcessed());
  EXPECT_GT(diarizer->numFramesProcessed(), 0);
  for (const auto& [slot, speaker] : timeline->speakers()) EXPECT_EQ(speaker->tentativeSegmentCount(), 0) << slot;
}

TYPED_TEST_P(DiarizerProtocol, StreamingInRandomPiecesEqualsOneWholeRecording) {
  const auto script = this->script();
  const auto audio = this->kit.audio(script);
  auto whole = this->kit.ready();
  const auto complete = whole->processComplete(audio, std::nullopt, std::nullopt, true);
  const auto expectedPredictions = complete->finalizedPredictions();
  const auto expectedTurns = slotTurns(*complete);

  auto streamed = this->kit.ready();
  std::mt19937 random(5);
  const auto rate = this->kit.sampleRate();
  std::uniform_int_distribution<std::size_t> piece(static_cast<std::size_t>(rate * 0.01),
                                                   static_cast<std::size_t>(rate * 0.7));
  for (std::size_t at = 0; at < audio.size();) {
    const std::size_t size = std::min(piece(random), audio.size() - at);
    streamed->process(std::span<const float>(audio).subspan(at, size), std::nullopt);
    at += size;
  }
  streamed->finalizeSession();
  EXPECT_EQ(streamed->timeline()->finalizedPredictions(), expectedPredictions);
  EXPECT_EQ(slotTurns(*streamed->timeline()), expectedTurns);
  EXPECT_EQ(streamed->numFramesProcessed(), whole->numFramesProcessed());

  // The turns follow the script: one slot per voice in order of first
  // appearance, edges within 2 frames.
  const auto expected = scriptTurns(script);
  ASSERT_EQ(expectedTurns.size(), expected.size());
  for (std::size_t v = 0; v < expected.size(); ++v) {
    SCOPED_TRACE("voice " + std::to_string(v));
    ASSERT_TRUE(expectedTurns.contains(static_cast<std::int64_t>(v)));
    expectTurnsNear(expectedTurns.at(static_cast<std::int64_t>(v)), expected[v], 2);
  }

  // At 48 kHz the turns land within a frame.
  const auto upsampled = kestrelvox::AudioConverter(48000.0).resample(audio, rate);
  auto fast = this->kit.ready();
  const auto fromFast = slotTurns(*fast->processComplete(upsampled, 48000.0, std::nullopt, true));
  ASSERT_EQ(fromFast.size(), expectedTurns.size());
  for (const auto& [slot, turns] : expectedTurns) expectTurnsNear(fromFast.at(slot), turns, 1);
}

TYPED_TEST_P(DiarizerProtocol, EnrolledSpeakersAndResets) {
  const auto v = this->kit.voices();
  // Three seconds of voice B.
  const auto rate = this->kit.sampleRate();
  std::vector<int> enrolment(1, 0);
  const auto probe = this->kit.audio(std::vector<int>(10, v[1]));
  const std::size_t perFrame = probe.size() / 10;
  enrolment.assign(static_cast<std::size_t>(3.0 * rate) / perFrame, v[1]);

  auto diarizer = this->kit.ready();
  const auto speaker = diarizer->enrollSpeaker(this->kit.audio(enrolment), std::nullopt, "B", false);
  ASSERT_TRUE(speaker);
  EXPECT_EQ(speaker->name(), "B");
  EXPECT_FALSE(diarizer->timeline()->hasSegments());

  // B later carries B's turns, though A speaks first.
  const auto script = this->script();
  diarizer->process(this->kit.audio(script), std::nullopt);
  diarizer->finalizeSession();
  const auto turns = slotTurns(*diarizer->timeline());
  const auto expected = scriptTurns(script);
  // The slot carries B's turns; a diarizer may keep the silence that ended
  // the enrolment ahead of the stream, so the turns may all lie later by one
  // offset.
  ASSERT_TRUE(turns.contains(speaker->index()));
  const auto& got = turns.at(speaker->index());
  ASSERT_FALSE(got.empty());
  const std::int64_t offset = got.front().first - expected[1].front().first;
  EXPECT_GE(offset, -2);
  auto shifted = expected[1];
  for (auto& [start, end] : shifted) start += offset, end += offset;
  expectTurnsNear(got, shifted, 2);
  EXPECT_EQ(diarizer->timeline()->speakers().at(speaker->index()), speaker);

  // A whole recording keeping the enrolled speaker keeps it, without the
  // earlier turns.
  auto kept = this->kit.ready();
  const auto enrolled = kept->enrollSpeaker(this->kit.audio(enrolment), std::nullopt, "B", false);
  ASSERT_TRUE(enrolled);
  kept->process(this->kit.audio(script), std::nullopt);
  const auto timeline = kept->processComplete(this->kit.audio(std::vector<int>(20, 0)), std::nullopt, true, true);
  ASSERT_TRUE(timeline->speakers().contains(enrolled->index()));
  EXPECT_EQ(timeline->speakers().at(enrolled->index())->name(), "B");
  EXPECT_FALSE(timeline->hasSegments());

  // reset() removes it.
  kept->reset();
  EXPECT_TRUE(kept->timeline()->speakers().empty());
}

TYPED_TEST_P(DiarizerProtocol, UnusableSourceRatesBufferNothing) {
  auto diarizer = this->kit.ready();
  const auto audio = this->kit.audio(this->script());
  for (double rate : {0.0, -16000.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_ANY_THROW(diarizer->addAudio(audio, rate)) << rate;
  }
  EXPECT_FALSE(diarizer->process());
  EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
}

// A NaN or infinite sample would reach every feature frame around it and the
// model would find no speaker at all: every entry point refuses such audio,
// naming the first bad sample, and the stream is left as it was.
TYPED_TEST_P(DiarizerProtocol, NonFiniteSamplesAreRefusedAtEveryEntryPoint) {
  const auto good = this->kit.audio(this->script());
  test_support::TemporaryDirectory folder;
  const auto file = folder / "bad.wav";
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    auto audio = good;
    for (std::size_t i = 1234; i < audio.size(); i += 1000) audio[i] = bad;
    test_support::audio::writeAudioFile(file, {audio}, static_cast<int>(this->kit.sampleRate()),
                                        test_support::audio::FileKind::wavFloat);
    auto diarizer = this->kit.ready();
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"addAudio", [&] { diarizer->addAudio(audio); }},
        {"process", [&] { diarizer->process(audio, std::nullopt); }},
        {"process at 48 kHz", [&] { diarizer->process(audio, 48000.0); }},
        {"processComplete", [&] { diarizer->processComplete(audio, std::nullopt, std::nullopt, true); }},
        {"processComplete of a file", [&] { diarizer->processComplete(file, std::nullopt, true); }},
        {"enrollSpeaker", [&] { diarizer->enrollSpeaker(audio, std::nullopt, "B", false); }},
    };
    for (const auto& [name, call] : calls) {
      try {
        call();
        ADD_FAILURE() << name << ": no error";
      } catch (const std::exception& error) {
        EXPECT_TRUE(this->kit.isInvalidAudio(error)) << name << ": " << error.what();
        EXPECT_NE(std::string(error.what()).find("Audio sample 1234 is not finite"), std::string::npos)
            << name << ": " << error.what();
      }
    }

    // A file at another rate is checked before it is resampled, whose
    // filter would spread the sample over its neighbours: the file's own
    // sample is named.
    auto fast = kestrelvox::AudioConverter(48000.0).resample(good, this->kit.sampleRate());
    fast[5000] = bad;
    const auto fastFile = folder / "bad-48k.wav";
    test_support::audio::writeAudioFile(fastFile, {fast}, 48000, test_support::audio::FileKind::wavFloat);
    try {
      diarizer->processComplete(fastFile, std::nullopt, true);
      ADD_FAILURE() << "48 kHz file: no error";
    } catch (const std::exception& error) {
      EXPECT_TRUE(this->kit.isInvalidAudio(error)) << error.what();
      EXPECT_NE(std::string(error.what()).find("Audio sample 5000 is not finite"), std::string::npos) << error.what();
    }
    EXPECT_FALSE(diarizer->process());
    EXPECT_EQ(diarizer->timeline()->numFrames(), 0);
    EXPECT_TRUE(diarizer->timeline()->speakers().empty());
  }
}

// A model answering NaN or an infinity used to be read as silence, and the
// diarizer reported nobody speaking: the output is refused by name.
TYPED_TEST_P(DiarizerProtocol, NonFiniteModelOutputsAreRefusedNamingThem) {
  const auto audio = this->kit.audio(this->script());
  for (const auto& c : this->kit.modelOutputCases()) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
      SCOPED_TRACE(c.output + " " + std::to_string(bad));
      auto diarizer = this->kit.ready();
      c.model->overwriteOutputElement(c.output, c.index, bad);
      try {
        diarizer->processComplete(audio, std::nullopt, std::nullopt, true);
        ADD_FAILURE() << "no error";
      } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
      }
      c.model->reset();
    }
  }
}

REGISTER_TYPED_TEST_SUITE_P(DiarizerProtocol, NothingBufferedGivesNothing, FinalizingEndsTheStream,
                            StreamingInRandomPiecesEqualsOneWholeRecording, EnrolledSpeakersAndResets,
                            UnusableSourceRatesBufferNothing, NonFiniteSamplesAreRefusedAtEveryEntryPoint,
                            NonFiniteModelOutputsAreRefusedNamingThem);

}  // namespace test_support::diarizer

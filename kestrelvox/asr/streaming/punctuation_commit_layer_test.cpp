#include "kestrelvox/asr/streaming/punctuation_commit_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestrelvox {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const std::set<std::string> kMarks{".", "?", "!"};

// Short enough to keep the timer tests quick, long enough that a loaded
// machine still calls a second operation well inside it.
constexpr auto kTimeout = 250ms;
constexpr double kTimeoutSeconds = 0.25;

// Records what the layer reports through its callback, in order.
class Recorder {
 public:
  PunctuationCommitLayer::UpdateCallback callback() {
    return [this](const CommitLayerUpdate& update) {
      {
        std::lock_guard lock(mutex_);
        updates_.push_back(update);
        arrivals_.push_back(Steady::now());
      }
      changed_.notify_all();
    };
  }

  std::vector<CommitLayerUpdate> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }

  // The index of the first timeout commit, waiting at most `limit` for one.
  std::optional<std::size_t> waitForTimeoutCommit(Steady::duration limit) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    changed_.wait_for(lock, limit, [&] {
      found = firstTimeoutLocked();
      return found.has_value();
    });
    return found;
  }

  Steady::time_point arrival(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return arrivals_.at(index);
  }

  std::size_t timeoutCommits() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const CommitLayerUpdate& update : updates_)
      if (update.lastCommitReason == CommitReason::debounceTimeout()) ++count;
    return count;
  }

 private:
  std::optional<std::size_t> firstTimeoutLocked() const {
    for (std::size_t i = 0; i < updates_.size(); ++i)
      if (updates_[i].lastCommitReason == CommitReason::debounceTimeout()) return i;
    return std::nullopt;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CommitLayerUpdate> updates_;
  std::vector<Steady::time_point> arrivals_;
};

void expectTexts(const CommitLayerUpdate& update, const std::string& committed, const std::string& ghost,
                 const std::string& total) {
  EXPECT_EQ(update.committedText, committed);
  EXPECT_EQ(update.ghostText, ghost);
  EXPECT_EQ(update.totalText, total);
}

TEST(CommitReason, EqualWhenTheSameCaseWithACanonicallyEquivalentMark) {
  EXPECT_EQ(CommitReason::punctuation("."), CommitReason::punctuation("."));
  // U+037E GREEK QUESTION MARK is canonically a semicolon.
  EXPECT_EQ(CommitReason::punctuation(";"), CommitReason::punctuation("\u037E"));
  EXPECT_NE(CommitReason::punctuation("."), CommitReason::punctuation("!"));
  EXPECT_NE(CommitReason::punctuation("."), CommitReason::manualCommit());
  EXPECT_EQ(CommitReason::debounceTimeout(), CommitReason::debounceTimeout());
  EXPECT_NE(CommitReason::manualCommit(), CommitReason::endOfUtterance());
}

TEST(PunctuationCommitLayer, PartialTextCommitsThroughTheLastMark) {
  struct Case {
    const char* name;
    std::vector<std::string> partials;
    std::string committed;
    std::string ghost;
    std::string total;
    std::optional<CommitReason> reason;
  };
  const Case cases[] = {
      {"mark mid-text", {"Hello world. How are"}, "Hello world. ", "How are", "Hello world. How are",
       CommitReason::punctuation(".")},
      {"last of several marks", {"A. B! C"}, "A. B! ", "C", "A. B! C", CommitReason::punctuation("!")},
      {"mark at the end gets a space", {"Done."}, "Done. ", "", "Done. ", CommitReason::punctuation(".")},
      {"white-space run is the separator", {"Hi.   there"}, "Hi.   ", "there", "Hi.   there",
       CommitReason::punctuation(".")},
      {"line break is the separator", {"Hi.\nthere"}, "Hi.\n", "there", "Hi.\nthere", CommitReason::punctuation(".")},
      {"CR LF is one character", {"Hi.\r\n there"}, "Hi.\r\n ", "there", "Hi.\r\n there",
       CommitReason::punctuation(".")},
      {"ghost is replaced, not extended", {"hello", "hello there"}, "", "hello there", "hello there", std::nullopt},
      {"mark outside the set", {"one; two"}, "", "one; two", "one; two", std::nullopt},
      {"a mark with a combining accent is another character", {"Wait.\u0301 no"}, "", "Wait.\u0301 no",
       "Wait.\u0301 no", std::nullopt},
      {"commits accumulate", {"Done.", "Next? and"}, "Done. Next? ", "and", "Done. Next? and",
       CommitReason::punctuation("?")},
      {"invalid UTF-8 becomes a replacement character", {"ok\xFF. x"}, "ok\xEF\xBF\xBD. ", "x", "ok\xEF\xBF\xBD. x",
       CommitReason::punctuation(".")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    PunctuationCommitLayer layer(60, kMarks, true);
    layer.setUpdateCallback(recorder.callback());
    const auto before = std::chrono::system_clock::now();
    CommitLayerUpdate update;
    for (const std::string& partial : c.partials) update = layer.processPartialText(partial);
    expectTexts(update, c.committed, c.ghost, c.total);
    EXPECT_EQ(update.lastCommitReason, c.reason);
    EXPECT_GE(update.timestamp, before);
    EXPECT_LE(update.timestamp, std::chrono::system_clock::now());

    const std::vector<CommitLayerUpdate> reported = recorder.updates();
    ASSERT_EQ(reported.size(), c.partials.size());
    expectTexts(reported.back(), c.committed, c.ghost, c.total);
    EXPECT_EQ(reported.back().lastCommitReason, c.reason);
    EXPECT_EQ(reported.back().timestamp, update.timestamp);
  }
}

TEST(PunctuationCommitLayer, MarksMatchCanonicallyEquivalentCharacters) {
  PunctuationCommitLayer layer(60, {"\u037E"}, true);
  const CommitLayerUpdate update = layer.processPartialText("Ti; kala");
  expectTexts(update, "Ti; ", "kala", "Ti; kala");
  ASSERT_TRUE(update.lastCommitReason);
  EXPECT_EQ(update.lastCommitReason->mark, ";");  // as written in the text
  EXPECT_EQ(update.lastCommitReason, CommitReason::punctuation("\u037E"));
}

TEST(PunctuationCommitLayer, EndOfUtteranceAndManualCommitCommitTheGhost) {
  PunctuationCommitLayer layer(60, kMarks, true);
  // Nothing to commit yet: the texts stay empty, the reason is given anyway.
  CommitLayerUpdate update = layer.processEOU();
  expectTexts(update, "", "", "");
  EXPECT_EQ(update.lastCommitReason, CommitReason::endOfUtterance());

  layer.processPartialText("hello");
  update = layer.processEOU();
  expectTexts(update, "hello", "", "hello");
  EXPECT_EQ(update.lastCommitReason, CommitReason::endOfUtterance());

  update = layer.processPartialText("next");
  expectTexts(update, "hello", "next", "hello next");
  EXPECT_FALSE(update.lastCommitReason);
  update = layer.processPartialText("next one.");
  expectTexts(update, "hello next one. ", "", "hello next one. ");

  update = layer.manualCommit();
  expectTexts(update, "hello next one. ", "", "hello next one. ");
  EXPECT_EQ(update.lastCommitReason, CommitReason::manualCommit());

  layer.processPartialText("and more");
  update = layer.manualCommit();
  expectTexts(update, "hello next one. and more", "", "hello next one. and more");
  EXPECT_EQ(update.lastCommitReason, CommitReason::manualCommit());
}

TEST(PunctuationCommitLayer, ResetReportsEmptyTextsAndStartsAFreshTranscript) {
  Recorder recorder;
  PunctuationCommitLayer layer(60, kMarks, true);
  layer.setUpdateCallback(recorder.callback());
  layer.processPartialText("One. two");
  layer.reset();
  const std::vector<CommitLayerUpdate> reported = recorder.updates();
  ASSERT_EQ(reported.size(), 2u);
  expectTexts(reported.back(), "", "", "");
  EXPECT_FALSE(reported.back().lastCommitReason);

  const CommitLayerUpdate update = layer.processPartialText("three");
  expectTexts(update, "", "three", "three");
}

TEST(PunctuationCommitLayer, RejectsInvalidConfigurationAtConstruction) {
  const double invalidTimeouts[] = {std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    -0.001,
                                    18446744073.709552,  // 2^64 ns
                                    1e11};
  for (const double timeout : invalidTimeouts) {
    SCOPED_TRACE(timeout);
    EXPECT_THROW(PunctuationCommitLayer(timeout, kMarks, true), std::invalid_argument);
  }
  for (const double timeout : {0.0, 18446744073.0}) {
    SCOPED_TRACE(timeout);
    EXPECT_NO_THROW(PunctuationCommitLayer(timeout, kMarks, true));
  }
  for (const char* mark : {"", "ab", "\xFF"}) {
    SCOPED_TRACE(mark);
    EXPECT_THROW(PunctuationCommitLayer(1, {".", mark}, true), std::invalid_argument);
  }
  EXPECT_NO_THROW(PunctuationCommitLayer(1, {"e\u0301"}, true));  // one character of two scalars
}

TEST(PunctuationCommitLayer, UnchangedGhostIsCommittedAfterTheTimeout) {
  Recorder recorder;
  PunctuationCommitLayer layer(kTimeoutSeconds, kMarks, true);
  layer.setUpdateCallback(recorder.callback());
  const auto start = Steady::now();
  layer.processPartialText("hello");
  const std::optional<std::size_t> commit = recorder.waitForTimeoutCommit(kTimeout + 5s);
  ASSERT_TRUE(commit);
  EXPECT_GE(recorder.arrival(*commit) - start, kTimeout);
  expectTexts(recorder.updates().at(*commit), "hello", "", "hello");
}

TEST(PunctuationCommitLayer, APartialBeforeTheTimeoutRestartsTheWait) {
  // A machine too loaded to call the second partial within the timeout lets
  // the first timer commit legitimately; such a run proves nothing and is
  // tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Recorder recorder;  // outlives the layer and its timer
    PunctuationCommitLayer layer(kTimeoutSeconds, kMarks, true);
    layer.setUpdateCallback(recorder.callback());
    layer.processPartialText("hello");
    std::this_thread::sleep_for(kTimeout * 6 / 10);
    const auto second = Steady::now();
    layer.processPartialText("hello there");
    const std::optional<std::size_t> commit = recorder.waitForTimeoutCommit(kTimeout + 5s);
    ASSERT_TRUE(commit);
    if (*commit < 2) continue;  // it came before the second partial
    EXPECT_EQ(*commit, 2u);
    EXPECT_GE(recorder.arrival(*commit) - second, kTimeout);
    expectTexts(recorder.updates().at(*commit), "hello there", "", "hello there");
    return;
  }
  FAIL() << "the second partial never arrived within the timeout";
}

TEST(PunctuationCommitLayer, TimeoutCallbackMayCallTheLayerAndDestroyIt) {
  auto layer = std::make_unique<PunctuationCommitLayer>(kTimeoutSeconds, kMarks, true);
  std::promise<std::string> committedFromCallback;
  layer->setUpdateCallback([&](const CommitLayerUpdate& update) {
    if (update.lastCommitReason != CommitReason::debounceTimeout()) return;
    const CommitLayerUpdate next = layer->processPartialText("and more.");
    layer.reset();  // on the layer's own debounce thread
    committedFromCallback.set_value(next.committedText);
  });
  layer->processPartialText("hello");
  std::future<std::string> committed = committedFromCallback.get_future();
  ASSERT_EQ(committed.wait_for(kTimeout + 5s), std::future_status::ready);
  EXPECT_EQ(committed.get(), "hello and more. ");
}

TEST(PunctuationCommitLayer, NoTimeoutCommitWithoutAPendingPlainPartial) {
  // Every case runs at once, so that one wait past the timeout covers them.
  struct Case {
    const char* name;
    double timeout;
    bool commitOnTimeout;
    void (*operations)(PunctuationCommitLayer&);
    bool destroyAfterwards = false;
  };
  const Case cases[] = {
      {"commitOnTimeout false", kTimeoutSeconds, false, [](PunctuationCommitLayer& l) { l.processPartialText("hello"); }},
      {"ghost left by punctuation", kTimeoutSeconds, true,
       [](PunctuationCommitLayer& l) {
         l.processPartialText("A");
         l.processPartialText("A. B! C");
       }},
      {"reset voids the timer", kTimeoutSeconds, true,
       [](PunctuationCommitLayer& l) {
         l.processPartialText("hello");
         l.reset();
       }},
      {"end of utterance voids the timer", kTimeoutSeconds, true,
       [](PunctuationCommitLayer& l) {
         l.processPartialText("hello");
         l.processEOU();
       }},
      {"manual commit voids the timer", kTimeoutSeconds, true,
       [](PunctuationCommitLayer& l) {
         l.processPartialText("hello");
         l.manualCommit();
       }},
      // Longer than a steady-clock time point can reach: an overflowing
      // deadline would expire at once.
      {"timeout beyond the clock's range", 18446744073.0, true,
       [](PunctuationCommitLayer& l) { l.processPartialText("hello"); }},
      {"layer destroyed", kTimeoutSeconds, true, [](PunctuationCommitLayer& l) { l.processPartialText("hello"); },
       true},
  };
  std::vector<std::unique_ptr<Recorder>> recorders;  // outlive the layers
  std::vector<std::unique_ptr<PunctuationCommitLayer>> layers;
  for (const Case& c : cases) {
    recorders.push_back(std::make_unique<Recorder>());
    layers.push_back(std::make_unique<PunctuationCommitLayer>(c.timeout, kMarks, c.commitOnTimeout));
    layers.back()->setUpdateCallback(recorders.back()->callback());
    c.operations(*layers.back());
    if (c.destroyAfterwards) layers.back().reset();
  }
  std::this_thread::sleep_for(kTimeout * 3);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(recorders[i]->timeoutCommits(), 0u);
  }
}

}  // namespace
}  // namespace kestrelvox

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/lang/language_model.h"
#include "platform/lang/language_recognizer.h"
#include "platform/lang/translation_service.h"
#include "talvex/core/grounded_summary.h"
#include "talvex/core/language_catalog.h"
#include "talvex/core/meeting_analysis.h"
#include "talvex/core/recording.h"
#include "talvex/core/text_artifact.h"
#include "talvex/core/text_processing_error.h"

namespace talvex {

// Receives one-line status texts while a long text operation runs; called on
// the operation's thread, which waits for it to return.
using TextProgress = std::function<void(const std::string&)>;

// The system services the text processor works with; by default this
// system's own.
struct LanguageServices {
  std::shared_ptr<platform::lang::TranslationService> translation = platform::lang::systemTranslationService();
  std::shared_ptr<platform::lang::LanguageRecognizer> recognizer = platform::lang::systemLanguageRecognizer();
  std::shared_ptr<platform::lang::LanguageModel> model = platform::lang::systemLanguageModel();
};

// A language model's answer that does not read as the record asked for.
class GeneratedContentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Works on a recording's transcript with the on-device language services;
// no text leaves the machine. It keeps no state: its operations may run at
// the same time on several threads. They block until done and stop with
// CancellationError when their token is stopped; the recording passed in is
// never changed.
class LocalTextProcessor {
 public:
  // The engine label stored with a translation.
  static constexpr const char* kTranslationEngine = "Apple Translation · local";
  // The description of `unavailable` when the system has no on-device
  // translation.
  static constexpr const char* kTranslationUnavailableMessage = "Local translation is not available on Linux.";

  // The engine label stored with a summary.
  static constexpr const char* kSummaryEngine = "Apple Foundation Models · local excerpt selection";

  explicit LocalTextProcessor(LanguageServices services = {});

  // Why summaries (and meeting analysis) cannot be made with the model, for
  // the user; absent when they can. Asked of the model anew on every call.
  static std::optional<std::string> summaryAvailability();
  static std::optional<std::string> summaryAvailability(const platform::lang::LanguageModel& model);

  // A summary of the transcript made of its own sentences: the model only
  // picks sentence numbers, chunk by chunk, pass after pass until the picks
  // fit one request. The artifact's text is GroundedSummary::render of them
  // and it has no segments. `progress` gets "Selecting excerpts · part k of
  // M…" before each request. Throws TextProcessingError (unavailable, empty,
  // tooLong), CancellationError, GeneratedContentError or the model's own
  // error.
  TextArtifact summarize(const Recording& recording, const TextProgress& progress, std::stop_token token = {}) const;

  // Translates every segment into `target`: the artifact's segments are the
  // recording's, in order and with their times, holding the translated text
  // and `target` as language. Each sentence (pieces of at most 1800 UTF-8
  // bytes) is translated from `source`, or when that is absent from the
  // language recognised in it, placed among the target and the languages
  // of the service with an installed or installable pair into it, so that a
  // short sentence is recognised too, and weighed with what the service's
  // dictionaries of those languages make of its words; text already in the
  // target language passes untouched. `progress`
  // gets "Translating PT · segment 1 of 3…" before each segment. Throws
  // TextProcessingError (unavailable, empty, undetected, languagesMissing,
  // unsupported), CancellationError, or the translation service's own error.
  TextArtifact translate(const Recording& recording, const std::string& target,
                         const std::optional<std::string>& source, const TextProgress& progress,
                         std::stop_token token = {}) const;

  // The languages on offer for translation (none where the service is
  // unavailable), by name.
  static std::vector<LanguageOption> languages();
  static std::vector<LanguageOption> languages(const platform::lang::TranslationService& service);

  // Sorts the transcript's sentences into the sections of `options`, one
  // model request per sentence piece (the model classifies, the sentence
  // itself is the entry), with a summary first when asked for. `progress`
  // gets the summary's texts and "Analyzing excerpt p of n…" before each
  // request. Throws TextProcessingError (empty, unavailable, and the
  // summary's), CancellationError, GeneratedContentError or the model's own
  // error; nothing is returned after a failure.
  MeetingAnalysis analyze(const Recording& recording, const AnalysisOptions& options, const TextProgress& progress,
                          std::stop_token token = {}) const;

 private:
  // The sentence numbers the model picks from one chunk's numbered lines.
  SummaryReferences selectEvidence(const std::string& chunkText, const std::stop_token& token) const;

  struct SourceCandidates;
  // What the dictionaries of some languages make of one piece, by language.
  using PieceWords = std::vector<std::pair<std::string, platform::lang::WordCoverage>>;
  // The language of a piece to translate, recognised among `candidates`
  // first, with what their dictionaries make of its words.
  std::optional<std::string> recognizedLanguage(const std::string& piece, const SourceCandidates& candidates,
                                                const PieceWords& words) const;

  LanguageServices services_;
};

}  // namespace talvex

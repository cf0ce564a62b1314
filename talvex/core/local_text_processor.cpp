#include "talvex/core/local_text_processor.h"

#include <algorithm>
#include <future>
#include <map>
#include <utility>

#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "platform/lang/locale_names.h"
#include "platform/lang/sentences.h"
#include "platform/sys/cancellation.h"
#include "talvex/core/text_utilities.h"
#include "talvex/core/transcript_identity.h"

namespace talvex {
namespace {

using platform::lang::LanguagePairStatus;
using platform::lang::WordCoverage;
using platform::sys::checkCancellation;

// The most a single translation request carries.
constexpr std::int64_t kTranslationPieceBytes = 1800;

// The pieces a text is translated in: its sentences, each cut to the
// request size. A text that yields none is one piece.
std::vector<std::string> translationPieces(const std::string& text) {
  std::vector<std::string> pieces;
  for (std::string_view sentence : platform::lang::sentences(text))
    for (std::string& piece : TextChunks::split(sentence, kTranslationPieceBytes)) pieces.push_back(std::move(piece));
  if (pieces.empty() && !text.empty()) pieces.push_back(text);
  return pieces;
}

// Same language code and same script; absent on both sides counts as equal.
bool sameLanguage(const std::string& a, const std::string& b) {
  return platform::lang::languageIdentity(a) == platform::lang::languageIdentity(b);
}

// A piece of the transcript and the language it is translated from.
struct PlannedPiece {
  std::string text;
  std::optional<std::string> language;  // absent: none was recognised
};

// The pieces, from piece `p` of segment `s` on, that go to the translator
// from `language`, in order; none after a piece whose language was not
// recognised, where the call ends.
std::vector<std::string> piecesOfPair(const std::vector<std::vector<PlannedPiece>>& plan, std::size_t s, std::size_t p,
                                      const std::string& language) {
  std::vector<std::string> texts;
  for (; s < plan.size(); ++s, p = 0) {
    for (; p < plan[s].size(); ++p) {
      const PlannedPiece& piece = plan[s][p];
      if (!piece.language) return texts;
      if (*piece.language == language) texts.push_back(piece.text);
    }
  }
  return texts;
}

// One request on `session`; stopping `token` meanwhile cancels the request.
std::string translatePiece(platform::lang::TranslationSession& session, const std::string& piece,
                           const std::stop_token& token) {
  std::string translated;
  {
    std::stop_callback cancelRequest(token, [&session] { session.cancel(); });
    try {
      translated = session.translate(piece);
    } catch (...) {
      // The session's own way of ending a cancelled request.
      checkCancellation(token);
      throw;
    }
  }
  checkCancellation(token);
  return translated;
}

// What a dictionary that knows a language makes of a piece: nothing when it
// found no words in it.
const WordCoverage* wordsOf(const std::vector<std::pair<std::string, WordCoverage>>& words,
                            const std::string& language) {
  for (const auto& [known, coverage] : words)
    if (known == language && coverage.words > 0) return &coverage;
  return nullptr;
}

// A piece in a language may hold a name or a rare word that its dictionary
// lacks; a piece of whose words the dictionary does not know more than a
// third, and more than one, is not in that language.
bool rejects(const WordCoverage& coverage) {
  return coverage.unknown >= 2 && static_cast<long long>(coverage.unknown) * 3 > coverage.words;
}

// Whether dictionary `a` knows a larger share of a piece's words than `b`.
bool knowsMore(const WordCoverage& a, const WordCoverage& b) {
  return static_cast<long long>(a.unknown) * b.words < static_cast<long long>(b.unknown) * a.words;
}

}  // namespace

// The languages a text can usefully be in when it is translated into
// `target`: the target itself, and each language whose pair into it is
// installed or can be installed. A sentence in a language whose pair is
// still to be installed must be placed there, so that the pair is asked
// for, rather than taken for the target (and left untranslated) or for a
// language of an installed pair (and garbled through that pair).
//
// The recognizer tells a short sentence apart among a few expected
// languages, not among every language a service could add, so they form two
// groups: the languages the service already has (the target, and those it
// offers), among which a sentence is placed first, and the languages that
// only a pair still to be installed would bring, each of which then
// competes with the language the sentence was placed in whenever that
// placement would let it through without a word to the user.
struct LocalTextProcessor::SourceCandidates {
  std::string target;
  std::vector<std::string> offered;      // the target first
  std::vector<std::string> installable;  // brought only by pairs not installed
  std::vector<std::string> installed;    // with an installed pair into the target

  SourceCandidates(const platform::lang::TranslationService& service, const std::string& target)
      : target(target), offered{target} {
    try {
      const std::vector<std::string> supported = service.supportedLanguages();
      for (platform::lang::SourceLanguage& source : service.languagesInto(target)) {
        if (source.status == LanguagePairStatus::installed) installed.push_back(source.language);
        const bool known = std::find(supported.begin(), supported.end(), source.language) != supported.end();
        (known ? offered : installable).push_back(std::move(source.language));
      }
    } catch (const std::exception&) {
      // Without the lists the confident answers alone place the sentences.
    }
  }

  // Whether a sentence in `language` would go into the result untouched, or
  // through an installed pair.
  bool passesUnnoticed(const std::string& language) const {
    return sameLanguage(language, target) || std::find(installed.begin(), installed.end(), language) != installed.end();
  }
};

// Among the languages the service has first, where a short sentence is
// placed, then against those of pairs still to be installed; a text in none
// of the candidates gets the recognizer's confident answer, whatever
// language it is, so that a pair the service lacks is named rather than the
// language called unknown.
//
// The recognizer reads a short sentence from little evidence, and takes
// Catalan for Spanish or English now and then; a dictionary of the
// language, where an installed pair carries one, reads every word. So a
// language whose dictionary does not know the piece is no candidate, one
// whose dictionary knows more of it than that of the language the
// recognizer placed it in takes it, and one whose dictionary knows every
// word of it keeps it from the languages of pairs still to be installed,
// which have no dictionary here to answer for them.
std::optional<std::string> LocalTextProcessor::recognizedLanguage(const std::string& piece,
                                                                  const SourceCandidates& candidates,
                                                                  const PieceWords& words) const {
  const platform::lang::LanguageRecognizer& recognizer = *services_.recognizer;
  std::vector<std::string> offered;
  for (const std::string& language : candidates.offered) {
    const WordCoverage* known = wordsOf(words, language);
    if (!known || !rejects(*known)) offered.push_back(language);
  }
  std::optional<std::string> language =
      offered.empty() ? std::nullopt : recognizer.likeliestLanguage(piece, offered);
  const WordCoverage* known = language ? wordsOf(words, *language) : nullptr;
  if (!language || known) {
    for (const std::string& other : offered) {
      const WordCoverage* otherKnown = wordsOf(words, other);
      if (otherKnown && (!known || knowsMore(*otherKnown, *known))) {
        language = other;
        known = otherKnown;
      }
    }
  }
  if (!language) {
    language = recognizer.likeliestLanguage(piece, candidates.installable);
  } else if (candidates.passesUnnoticed(*language) && !(known && known->unknown == 0)) {
    std::vector<std::string> rivals;
    for (const std::string& other : candidates.installable)
      if (recognizer.readsAs(piece, other, *language)) rivals.push_back(other);
    if (rivals.size() == 1) {
      language = rivals.front();
    } else if (!rivals.empty()) {
      if (std::optional<std::string> likeliest = recognizer.likeliestLanguage(piece, rivals)) language = likeliest;
    }
  }
  if (language) return language;
  return recognizer.dominantLanguage(piece);
}

LocalTextProcessor::LocalTextProcessor(LanguageServices services) : services_(std::move(services)) {}

TextArtifact LocalTextProcessor::translate(const Recording& recording, const std::string& target,
                                           const std::optional<std::string>& source, const TextProgress& progress,
                                           std::stop_token token) const {
  checkCancellation(token);
  platform::lang::TranslationService& service = *services_.translation;
  if (service.availability() != platform::lang::TranslationAvailability::available)
    throw TextProcessingError::unavailable(kTranslationUnavailableMessage);
  if (recording.segments.empty()) throw TextProcessingError::empty();

  // Every piece with its language (absent where none was recognised), cut
  // and recognised up front so that a translator can be told, when it is
  // opened, all the pieces it will be asked for.
  std::vector<std::vector<PlannedPiece>> plan;
  plan.reserve(recording.segments.size());
  std::vector<std::string> texts;
  for (const TranscriptSegment& segment : recording.segments) {
    std::vector<PlannedPiece>& pieces = plan.emplace_back();
    for (std::string& piece : translationPieces(segment.text)) {
      if (!source) texts.push_back(piece);
      pieces.push_back({std::move(piece), source});
    }
  }
  if (!source) {
    const SourceCandidates candidates(service, target);
    // Each dictionary reads all the pieces in one lookup, the dictionaries
    // side by side (one after the other where no thread can be started);
    // where only the target is on offer there is nothing to weigh.
    std::vector<PieceWords> words(texts.size());
    std::vector<std::future<std::optional<std::vector<WordCoverage>>>> lookups;
    if (candidates.offered.size() + candidates.installable.size() > 1) {
      for (const std::string& language : candidates.offered)
        lookups.push_back(std::async(std::launch::async | std::launch::deferred, [&service, &language, &texts, &token] {
          return service.wordCoverage(language, texts, token);
        }));
    }
    for (std::size_t l = 0; l < lookups.size(); ++l) {
      std::optional<std::vector<WordCoverage>> coverage;
      try {
        coverage = lookups[l].get();
      } catch (const platform::sys::CancellationError&) {
        throw;
      } catch (const std::exception&) {
        // The recognizer then places the pieces without that dictionary.
      }
      if (!coverage || coverage->size() != texts.size()) continue;
      for (std::size_t i = 0; i < texts.size(); ++i) words[i].emplace_back(candidates.offered[l], (*coverage)[i]);
    }
    std::size_t next = 0;
    for (std::vector<PlannedPiece>& pieces : plan)
      for (PlannedPiece& piece : pieces) {
        piece.language = recognizedLanguage(piece.text, candidates, words[next]);
        ++next;
      }
  }

  // Opened on the first piece of their pair, reused for the rest of the call.
  std::map<std::string, std::unique_ptr<platform::lang::TranslationSession>> translators;
  std::vector<TranscriptSegment> output;
  output.reserve(recording.segments.size());
  const std::size_t total = recording.segments.size();
  const std::string label = kestrelvox::uppercasedAscii(target);

  for (std::size_t n = 1; n <= total; ++n) {
    const TranscriptSegment& segment = recording.segments[n - 1];
    checkCancellation(token);
    if (progress)
      progress("Translating " + label + " \u00B7 segment " + std::to_string(n) + " of " + std::to_string(total) +
               "\u2026");

    std::string joined;
    const std::vector<PlannedPiece>& pieces = plan[n - 1];
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      const std::string& piece = pieces[p].text;
      checkCancellation(token);
      if (!pieces[p].language) throw TextProcessingError::undetected();
      const std::string& language = *pieces[p].language;

      std::string text = piece;
      if (!sameLanguage(language, target)) {
        const std::string key = language + "-" + target;
        auto translator = translators.find(key);
        if (translator == translators.end()) {
          switch (service.status(language, target)) {
            case LanguagePairStatus::installed:
              translator = translators.emplace(key, service.openSession(language, target)).first;
              translator->second->expect(piecesOfPair(plan, n - 1, p, language));
              break;
            case LanguagePairStatus::supported:
              throw TextProcessingError::languagesMissing({.source = language, .target = target});
            default:
              throw TextProcessingError::unsupported({.source = language, .target = target});
          }
        }
        text = translatePiece(*translator->second, piece, token);
      }

      // Empty pieces add no separator, so the text keeps single spaces.
      const std::string_view trimmed = kestrelvox::trimUnicodeWhitespace(text);
      if (trimmed.empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += trimmed;
    }

    TranscriptSegment translated = segment;
    translated.text = std::move(joined);
    translated.language = target;
    output.push_back(std::move(translated));
  }

  Recording translatedCopy = recording;
  translatedCopy.segments = output;
  return TextArtifact{.text = translatedCopy.transcript(),
                      .sourceDigest = TranscriptIdentity::digest(recording.segments),
                      .engine = kTranslationEngine,
                      .segments = std::move(output)};
}

std::vector<LanguageOption> LocalTextProcessor::languages() {
  return languages(*platform::lang::systemTranslationService());
}

std::vector<LanguageOption> LocalTextProcessor::languages(const platform::lang::TranslationService& service) {
  if (service.availability() != platform::lang::TranslationAvailability::available) return {};
  std::vector<std::string> identifiers;
  try {
    for (const std::string& language : service.supportedLanguages())
      identifiers.push_back(platform::lang::minimalIdentifier(language));
  } catch (const std::exception&) {
    // The pickers then offer nothing; translating still names the reason.
    return {};
  }
  return LanguageCatalog::options(identifiers);
}

}  // namespace talvex

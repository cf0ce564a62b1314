#include "talvex/core/local_text_processor.h"

#include <algorithm>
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
std::optional<std::string> LocalTextProcessor::recognizedLanguage(const std::string& piece,
                                                                  const SourceCandidates& candidates) const {
  const platform::lang::LanguageRecognizer& recognizer = *services_.recognizer;
  std::optional<std::string> language = recognizer.likeliestLanguage(piece, candidates.offered);
  if (!language || candidates.passesUnnoticed(*language)) {
    const std::string& placed = language ? *language : candidates.target;
    std::vector<std::string> rivals;
    for (const std::string& other : candidates.installable)
      if (recognizer.readsAs(piece, other, placed)) rivals.push_back(other);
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
  const std::optional<SourceCandidates> candidates =
      source ? std::nullopt : std::make_optional<SourceCandidates>(service, target);
  std::vector<std::vector<PlannedPiece>> plan;
  plan.reserve(recording.segments.size());
  for (const TranscriptSegment& segment : recording.segments) {
    std::vector<PlannedPiece>& pieces = plan.emplace_back();
    for (std::string& piece : translationPieces(segment.text)) {
      std::optional<std::string> language = source ? source : recognizedLanguage(piece, *candidates);
      pieces.push_back({std::move(piece), std::move(language)});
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

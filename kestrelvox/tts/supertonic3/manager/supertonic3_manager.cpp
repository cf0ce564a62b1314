#include "kestrelvox/tts/supertonic3/manager/supertonic3_manager.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <string>

#include "kestrelvox/shared/base/json_values.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/supertonic3/assets/supertonic3_model_store.h"
#include "kestrelvox/tts/supertonic3/pipeline/preprocess/supertonic3_text_chunker.h"
#include "kestrelvox/tts/supertonic3/pipeline/preprocess/supertonic3_unicode_processor.h"
#include "kestrelvox/tts/supertonic3/supertonic3_error.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"

namespace kestrelvox {

namespace fs = std::filesystem;

namespace {

std::vector<std::int64_t> readIndexer(const fs::path& file) {
  try {
    const nlohmann::json document = platform::sys::parseJson(platform::sys::readFile(file));
    if (!document.is_array()) json_values::failType(document, "array", "unicode_indexer");
    std::vector<std::int64_t> indexer;
    indexer.reserve(document.size());
    for (const nlohmann::json& entry : document) indexer.push_back(json_values::asInt64(entry, "unicode_indexer"));
    return indexer;
  } catch (const std::exception& error) {
    throw Supertonic3Error::unicodeIndexerLoadFailed(error.what());
  }
}

bool fits(std::string_view text, std::string_view language) {
  return Supertonic3UnicodeProcessor::preprocessScalars(text, language).size() <=
         static_cast<std::size_t>(Supertonic3Constants::textTFixed);
}

// Packs `pieces` joined by `separator` into parts whose processed form fits
// the models' text length; a piece that does not fit alone goes to `split`.
template <typename Split>
void pack(const std::vector<std::string>& pieces, std::string_view separator, std::string_view language,
          std::vector<std::string>& parts, Split split) {
  std::string current;
  for (const std::string& piece : pieces) {
    std::string joined = current.empty() ? piece : current + std::string(separator) + piece;
    if (fits(joined, language)) {
      current = std::move(joined);
      continue;
    }
    if (!current.empty()) parts.push_back(std::move(current));
    current.clear();
    if (fits(piece, language)) {
      current = piece;
    } else {
      split(piece, parts);
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
}

// A chunk whose processed form is longer than the models read (NFKD makes
// two or three scalars of a Korean syllable) would lose its end: it is cut
// again at white space, a word that is still too long between its
// characters, and a character that is still too long between its scalars.
void fitted(const std::string& chunk, std::string_view language, std::vector<std::string>& out) {
  if (fits(chunk, language)) {
    out.push_back(chunk);
    return;
  }
  pack(unicodeWords(chunk), " ", language, out, [&](const std::string& longWord, std::vector<std::string>& parts) {
    pack(graphemeClusters(longWord), "", language, parts,
         [&](const std::string& cluster, std::vector<std::string>& scalarParts) {
           std::vector<std::string> scalars;
           for (const char32_t scalar : unicodeScalars(cluster)) scalars.push_back(utf8FromScalars({&scalar, 1}));
           pack(scalars, "", language, scalarParts,
                [](const std::string& single, std::vector<std::string>& last) { last.push_back(single); });
         });
  });
}

}  // namespace

Supertonic3Manager::Supertonic3Manager(std::optional<fs::path> directory, platform::ml::ComputeUnits computeUnits,
                                       Supertonic3VectorEstimator vectorEstimator)
    : logger_("Supertonic3Manager"),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      vectorEstimatorOption_(vectorEstimator) {}

std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                         platform::ml::ComputeUnits computeUnits,
                                                                         Supertonic3VectorEstimator vectorEstimator,
                                                                         std::stop_token stop) {
  auto manager = std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits, vectorEstimator);
  manager->initialize(stop);
  return manager;
}

bool Supertonic3Manager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return synthesizer_.has_value();
}

void Supertonic3Manager::initialize(std::stop_token stop) {
  {
    std::lock_guard lock(mutex_);
    if (synthesizer_) return;
  }
  auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_);
  store->loadIfNeeded(stop);
  auto processor = std::make_shared<const Supertonic3UnicodeProcessor>(readIndexer(store->unicodeIndexerURL()));
  {
    std::lock_guard lock(mutex_);
    store_ = store;
    synthesizer_.emplace(store, std::move(processor));
  }
  logger_.info("Supertonic-3 ready (compute units: " + platform::ml::toString(computeUnits_) + ")");
}

Supertonic3Manager::Result Supertonic3Manager::synthesize(std::string_view text, std::string_view language,
                                                          const Supertonic3VoiceStyle& style, int totalSteps,
                                                          float speed, float silenceDuration, std::stop_token stop) {
  std::optional<Supertonic3Synthesizer> synthesizer;
  std::shared_ptr<Supertonic3ModelStore> store;
  {
    std::lock_guard lock(mutex_);
    synthesizer = synthesizer_;
    store = store_;
  }
  if (!synthesizer || !store) throw Supertonic3Error::notInitialized();

  const int limit = Supertonic3Constants::isCJKLanguage(language) ? Supertonic3Constants::maxChunkLengthCJK
                                                                  : Supertonic3Constants::maxChunkLengthLatin;
  std::vector<std::string> chunks;
  for (const std::string& chunk : Supertonic3TextChunker::chunk(text, limit)) fitted(chunk, language, chunks);
  if (chunks.empty()) throw Supertonic3Error::emptyText();

  // A silence that is not a number, or negative, is none; one too long to
  // count in samples is refused before any model runs.
  const float silence = std::isnan(silenceDuration) || silenceDuration < 0 ? 0.0f : silenceDuration;
  const auto sampleRate = static_cast<float>(store->config().ae.sampleRate);
  const float gapSamples = silence * sampleRate;
  if (!(gapSamples < 2147483648.0f)) {
    throw Supertonic3Error::inferenceFailed("silence", "a silence of " + formatFloat(silenceDuration) + " s at " +
                                                           formatFloat(sampleRate) +
                                                           " Hz does not fit a sample count");
  }
  const auto gap = static_cast<std::size_t>(static_cast<std::int64_t>(gapSamples));

  // The pieces are kept until the last one is made, so the whole is
  // allocated and written once.
  std::vector<std::vector<float>> pieces;
  pieces.reserve(chunks.size());
  Result result;
  std::size_t total = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    Supertonic3Synthesizer::Result piece = synthesizer->infer(chunks[i], language, style, totalSteps, speed, stop);
    result.duration += i == 0 ? piece.duration : piece.duration + silence;
    total += piece.samples.size() + (i == 0 ? 0 : gap);
    pieces.push_back(std::move(piece.samples));
  }
  if (pieces.size() == 1) {
    result.samples = std::move(pieces.front());
    return result;
  }
  result.samples.resize(total);
  auto out = result.samples.begin();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) out += static_cast<std::ptrdiff_t>(gap);
    out = std::copy(pieces[i].begin(), pieces[i].end(), out);
    std::vector<float>().swap(pieces[i]);
  }
  return result;
}

void Supertonic3Manager::cleanup() {
  std::shared_ptr<Supertonic3ModelStore> store;
  {
    std::lock_guard lock(mutex_);
    store = std::move(store_);
    store_.reset();
    synthesizer_.reset();
  }
  if (store) store->unload();
}

}  // namespace kestrelvox

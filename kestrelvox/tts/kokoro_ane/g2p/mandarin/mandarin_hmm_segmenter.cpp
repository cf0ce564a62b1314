#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_hmm_segmenter.h"

#include <algorithm>
#include <limits>

#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/kokoro_ane/g2p/mandarin/mandarin_text.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_bytes.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_constants.h"
#include "platform/sys/files.h"

namespace kestrelvox {

namespace {

constexpr int kBegin = 0, kMiddle = 1, kEnd = 2, kSingle = 3;
constexpr std::size_t kEmitRecord = 20;

// The states that may come before each state; the order decides ties.
constexpr std::array<std::array<int, 2>, 4> kAllowedPredecessors{{
    {kEnd, kSingle},     // begin
    {kMiddle, kBegin},   // middle
    {kBegin, kMiddle},   // end
    {kSingle, kEnd},     // single
}};

std::string lowerHex(std::uint32_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return out;
}

}  // namespace

std::optional<HmmWordState> hmmWordStateFromRaw(int raw) {
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<HmmWordState>(raw);
}

MandarinHmmTables::LoadError MandarinHmmTables::LoadError::truncated(const std::string& text) {
  return LoadError(Kind::truncated, "Jieba HMM table " + text + " is truncated");
}

MandarinHmmTables::LoadError MandarinHmmTables::LoadError::wrongSize(const std::string& name, std::size_t expected,
                                                                     std::size_t actual) {
  return LoadError(Kind::wrongSize, "Jieba HMM table " + name + " has size " + std::to_string(actual) +
                                        " bytes, expected " + std::to_string(expected));
}

MandarinHmmTables::MandarinHmmTables(Row start, Matrix trans, Emissions emit)
    : tables_(std::make_shared<const Tables>(Tables{start, trans, std::move(emit)})) {}

MandarinHmmTables MandarinHmmTables::parse(std::string_view startData, std::string_view transData,
                                           std::string_view emitData) {
  if (startData.size() != 16) throw LoadError::wrongSize("start", 16, startData.size());
  Row start{};
  for (std::size_t s = 0; s < 4; ++s) start[s] = kokoro_bytes::f32(startData, 4 * s);

  if (transData.size() != 64) throw LoadError::wrongSize("trans", 64, transData.size());
  Matrix trans{};
  for (std::size_t from = 0; from < 4; ++from) {
    for (std::size_t to = 0; to < 4; ++to) trans[from][to] = kokoro_bytes::f32(transData, 16 * from + 4 * to);
  }

  if (emitData.size() % kEmitRecord != 0) {
    throw LoadError::truncated("emit (size not a multiple of " + std::to_string(kEmitRecord) + ")");
  }
  Emissions emit;
  emit.reserve(emitData.size() / kEmitRecord);
  for (std::size_t o = 0; o < emitData.size(); o += kEmitRecord) {
    const std::uint32_t scalar = kokoro_bytes::u32(emitData, o);
    if (scalar >= 0x110000 || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
      throw LoadError::truncated("emit codepoint U+" + lowerHex(scalar));
    }
    Row row{};
    for (std::size_t s = 0; s < 4; ++s) row[s] = kokoro_bytes::f32(emitData, o + 4 + 4 * s);
    emit.insert_or_assign(static_cast<char32_t>(scalar), row);
  }
  return MandarinHmmTables(start, trans, std::move(emit));
}

MandarinHmmTables MandarinHmmTables::load(const std::filesystem::path& folder) {
  const std::string start = platform::sys::readFile(folder / KokoroAneConstants::hmmStartFile);
  const std::string trans = platform::sys::readFile(folder / KokoroAneConstants::hmmTransFile);
  const std::string emit = platform::sys::readFile(folder / KokoroAneConstants::hmmEmitFile);
  return parse(start, trans, emit);
}

MandarinHmmTables::Encoded MandarinHmmTables::encoded() const {
  Encoded out;
  for (double value : tables_->start) kokoro_bytes::appendF32(out.start, static_cast<float>(value));
  for (const Row& row : tables_->trans) {
    for (double value : row) kokoro_bytes::appendF32(out.trans, static_cast<float>(value));
  }
  std::vector<char32_t> scalars;
  scalars.reserve(tables_->emit.size());
  for (const auto& [scalar, row] : tables_->emit) scalars.push_back(scalar);
  std::sort(scalars.begin(), scalars.end());
  out.emit.reserve(scalars.size() * kEmitRecord);
  for (char32_t scalar : scalars) {
    kokoro_bytes::appendU32(out.emit, static_cast<std::uint32_t>(scalar));
    for (double value : tables_->emit.at(scalar)) kokoro_bytes::appendF32(out.emit, static_cast<float>(value));
  }
  return out;
}

const MandarinHmmTables::Row& MandarinHmmTables::emission(char32_t scalar) const {
  static constexpr Row unknown{unknownCharLogProb, unknownCharLogProb, unknownCharLogProb, unknownCharLogProb};
  const auto found = tables_->emit.find(scalar);
  return found == tables_->emit.end() ? unknown : found->second;
}

std::vector<std::string> MandarinHmmSegmenter::segment(std::string_view text) const {
  const std::vector<std::string> clusters = graphemeClusters(text);
  if (clusters.size() <= 1) return clusters;
  std::vector<std::optional<char32_t>> keys;
  keys.reserve(clusters.size());
  for (const std::string& cluster : clusters) keys.push_back(mandarin_text::soleScalar(cluster));
  std::vector<std::size_t> lengths;
  segmentClusters(keys, lengths);
  std::vector<std::string> words;
  words.reserve(lengths.size());
  std::size_t at = 0;
  for (std::size_t length : lengths) {
    std::string word;
    for (std::size_t i = 0; i < length; ++i) word += clusters[at + i];
    words.push_back(std::move(word));
    at += length;
  }
  return words;
}

void MandarinHmmSegmenter::segmentClusters(std::span<const std::optional<char32_t>> keys,
                                           std::vector<std::size_t>& wordLengths) const {
  wordLengths.clear();
  const std::size_t n = keys.size();
  if (n == 0) return;
  if (n == 1) {
    wordLengths.push_back(1);
    return;
  }
  constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
  static constexpr MandarinHmmTables::Row unknown{
      MandarinHmmTables::unknownCharLogProb, MandarinHmmTables::unknownCharLogProb,
      MandarinHmmTables::unknownCharLogProb, MandarinHmmTables::unknownCharLogProb};
  const auto emissionOf = [&](std::size_t t) -> const MandarinHmmTables::Row& {
    return keys[t] ? tables_.emission(*keys[t]) : unknown;
  };
  const MandarinHmmTables::Row& start = tables_.start();
  const MandarinHmmTables::Matrix& trans = tables_.trans();

  // Scores of the previous position only; back pointers for every position.
  std::vector<std::array<std::uint8_t, 4>> back(n);
  std::array<double, 4> previous{};
  {
    const MandarinHmmTables::Row& emission = emissionOf(0);
    previous = {start[kBegin] + emission[kBegin], minusInfinity, minusInfinity, start[kSingle] + emission[kSingle]};
    back[0] = {kBegin, kMiddle, kEnd, kSingle};
  }
  for (std::size_t t = 1; t < n; ++t) {
    const MandarinHmmTables::Row& emission = emissionOf(t);
    std::array<double, 4> current{};
    for (int s = 0; s < 4; ++s) {
      double best = minusInfinity;
      int from = kAllowedPredecessors[static_cast<std::size_t>(s)][0];
      for (int p : kAllowedPredecessors[static_cast<std::size_t>(s)]) {
        const double candidate = (previous[static_cast<std::size_t>(p)] + trans[static_cast<std::size_t>(p)][static_cast<std::size_t>(s)]) +
                                 emission[static_cast<std::size_t>(s)];
        if (candidate > best) {
          best = candidate;
          from = p;
        }
      }
      current[static_cast<std::size_t>(s)] = best;
      back[t][static_cast<std::size_t>(s)] = static_cast<std::uint8_t>(from);
    }
    previous = current;
  }

  // Walk back from the last state (single only when strictly better), then
  // cut after every end and single.
  std::vector<std::uint8_t> states(n);
  states[n - 1] = previous[kSingle] > previous[kEnd] ? kSingle : kEnd;
  for (std::size_t t = n - 1; t > 0; --t) states[t - 1] = back[t][states[t]];
  std::size_t wordStart = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (states[k] == kEnd || states[k] == kSingle) {
      // A single at k closes any open word before it as well.
      if (states[k] == kSingle && wordStart < k) wordLengths.push_back(k - wordStart);
      wordLengths.push_back(states[k] == kSingle ? 1 : k + 1 - wordStart);
      wordStart = k + 1;
    }
  }
  if (wordStart < n) wordLengths.push_back(n - wordStart);
}

}  // namespace kestrelvox

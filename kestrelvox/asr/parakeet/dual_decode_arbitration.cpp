#include "kestrelvox/asr/parakeet/dual_decode_arbitration.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kestrelvox/asr/shared/asr_constants.h"
#include "kestrelvox/asr/parakeet/asr_manager.h"
#include "kestrelvox/asr/parakeet/tdt_decoder_state.h"
#include "kestrelvox/shared/base/cancellation.h"
#include "kestrelvox/shared/base/text_format.h"

// Long recordings may be decoded on the window layout that reads their first
// windows best; the probe decodes up to three windows three ways, then the
// rest of the audio is decoded on the winner alone.
namespace kestrelvox {

namespace {

// 187 frames, the model window less its hop margin.
constexpr std::int64_t kProbeChunkSamples = 239360;
constexpr std::int64_t kMaxWarmupPrefix = 8960;
constexpr int kMaxProbeWindows = 3;
constexpr float kMinRatioC = 1.15f;
constexpr float kMinAgreementC = 0.75f;
constexpr float kMeanBandC = 0.03f;
constexpr float kMinRatioB = 0.6f;
constexpr float kMaxRatioB = 0.9f;
constexpr float kMeanMarginB = 0.001f;
// Far beyond any overlap; keeps the frame count of a bad setting convertible.
constexpr double kMaxToleranceFrames = 1e9;

float meanConfidence(const DualDecodeReading& reading) {
  return reading.tokenCount > 0 ? reading.confidenceSum / static_cast<float>(reading.tokenCount)
                                : -std::numeric_limits<float>::infinity();
}


void sortByTimestamp(std::vector<WindowToken>& tokens) {
  std::stable_sort(tokens.begin(), tokens.end(),
                   [](const WindowToken& a, const WindowToken& b) { return a.timestamp < b.timestamp; });
}

}  // namespace

char toLetter(DualDecodeLayout layout) {
  switch (layout) {
    case DualDecodeLayout::A:
      return 'A';
    case DualDecodeLayout::B:
      return 'B';
    case DualDecodeLayout::C:
      return 'C';
  }
  return 'A';
}

void DualDecodeReading::add(std::vector<WindowToken> window) {
  tokenCount += static_cast<std::int64_t>(window.size());
  for (const WindowToken& token : window) confidenceSum += token.confidence;
  windows.push_back(std::move(window));
}

std::int64_t DualDecodeArbitration::agreementToleranceFrames(double overlapSeconds) {
  const double frames = overlapSeconds / ASRConstants::secondsPerEncoderFrame;
  if (std::isnan(frames)) return 0;
  return static_cast<std::int64_t>(std::clamp(frames, 0.0, kMaxToleranceFrames)) / 2;
}

DualDecodeMeasures DualDecodeArbitration::measure(const DualDecodeReading& a, const DualDecodeReading& b,
                                                  const DualDecodeReading& c, std::int64_t toleranceFrames) {
  DualDecodeMeasures m;
  m.countA = a.tokenCount;
  m.countB = b.tokenCount;
  m.countC = c.tokenCount;
  m.meanA = meanConfidence(a);
  m.meanB = meanConfidence(b);
  m.meanC = meanConfidence(c);
  if (a.tokenCount >= 1) {
    m.ratioB = static_cast<float>(b.tokenCount) / static_cast<float>(a.tokenCount);
    m.ratioC = static_cast<float>(c.tokenCount) / static_cast<float>(a.tokenCount);
    std::int64_t matches = 0;
    for (std::size_t w = 0; w < a.windows.size(); ++w) {
      const std::vector<WindowToken>* cWindow = w < c.windows.size() ? &c.windows[w] : nullptr;
      if (!cWindow) continue;
      for (const WindowToken& token : a.windows[w]) {
        const bool matched = std::any_of(cWindow->begin(), cWindow->end(), [&](const WindowToken& other) {
          return other.token == token.token && std::llabs(other.timestamp - token.timestamp) <= toleranceFrames;
        });
        if (matched) ++matches;
      }
    }
    m.agreementC = static_cast<float>(matches) / static_cast<float>(a.tokenCount);
  }
  return m;
}

DualDecodeLayout DualDecodeArbitration::choose(const DualDecodeMeasures& m) {
  if (m.countA == 0) return DualDecodeLayout::A;
  if (m.ratioC >= kMinRatioC && m.agreementC >= kMinAgreementC && m.meanC >= m.meanA - kMeanBandC &&
      m.meanC <= m.meanA + kMeanBandC) {
    return DualDecodeLayout::C;
  }
  if (m.ratioB < kMinRatioB || m.ratioB > kMaxRatioB) return DualDecodeLayout::A;
  if (m.meanB > m.meanA + kMeanMarginB) return DualDecodeLayout::B;
  return DualDecodeLayout::A;
}

std::string DualDecodeArbitration::logLine(const DualDecodeMeasures& m, DualDecodeLayout choice) {
  return "[dual-decode probe] A=(n=" + std::to_string(m.countA) + ", conf=" + formatFloat(m.meanA) +
         ") B=(n=" + std::to_string(m.countB) + ", conf=" + formatFloat(m.meanB) +
         ") C=(n=" + std::to_string(m.countC) + ", conf=" + formatFloat(m.meanC) + ") B/A=" + formatFloat(m.ratioB) +
         " C/A=" + formatFloat(m.ratioC) + " C-agree=" + formatFloat(m.agreementC) + " -> " + toLetter(choice);
}

std::vector<WindowToken> ChunkProcessor::decodeOneChunk(const WindowPlan& plan, const AsrManager& worker,
                                                        int decoderLayers, std::int64_t maxModelSamples,
                                                        std::optional<Language> language, std::stop_token stop) const {
  requireSampleSource();
  const std::int64_t count = plan.readEnd - plan.readStart;
  if (count <= 0) return {};

  TdtDecoderState state = TdtDecoderState::make(decoderLayers);
  state.reset();
  const WindowInferenceResult result = worker.executeMLInferenceWithTimings(
      count, [&](float* destination) { readSamples(destination, plan.readStart, count); }, state,
      windowOptions(plan, count, language, maxModelSamples), stop);

  return windowTokens(result);
}

ASRResult ChunkProcessor::processWithDualDecodeArbitration(
    AsrManager& manager, const std::vector<AsrManager*>& workers, int decoderLayers, std::int64_t maxModelSamples,
    std::optional<AsrModelVersion> /*modelVersion*/, std::chrono::steady_clock::time_point startTime,
    const ProgressHandler& progress, std::optional<Language> language, std::stop_token stop) const {
  requireSampleSource();
  const AppLogger probeLogger("ChunkProcessor");
  const std::int64_t stride = strideSamples(kProbeChunkSamples);
  FrameEnergies energies(*this);
  const std::vector<ChunkStartDecision> startsA =
      silenceAlignedChunkStarts(kProbeChunkSamples, stride, false, energies);
  const std::vector<ChunkStartDecision> startsB = silenceAlignedChunkStarts(kProbeChunkSamples, stride, true, energies);
  const std::int64_t speechEnd = speechEndSamples(energies);
  const std::vector<ChunkStartDecision> startsC = regularChunkStarts(stride);

  // The windows of each layout, continued at stride distance past its start
  // list until one reaches the end of the audio (or of its speech): a
  // silence-aligned list can stop short of the end, and the samples after
  // its last window would otherwise never be decoded.
  const ChunkLayout plain{kProbeChunkSamples, stride, 0, 0};
  const ChunkLayout warmup{kProbeChunkSamples, stride, 0, kMaxWarmupPrefix};
  const std::vector<WindowPlan> plansA = planWindows(plain, startsA, speechEnd, true);
  const std::vector<WindowPlan> plansB = planWindows(warmup, startsB, speechEnd, true);
  const std::vector<WindowPlan> plansC = planWindows(plain, startsC, speechEnd, true);

  const AsrManager& worker = workers.empty() ? manager : *workers.front();
  const std::size_t n = plansA.size();
  auto decode = [&](const WindowPlan& plan) {
    return decodeOneChunk(plan, worker, decoderLayers, maxModelSamples, language, stop);
  };
  auto report = [&](std::size_t windowsDone) {
    if (progress) progress(std::min(static_cast<double>(windowsDone) / static_cast<double>(n), 1.0));
  };

  std::vector<std::vector<WindowToken>> outputs;
  if (n > 0) {
    outputs.push_back(decode(plansA.front()));
    report(1);

    const std::size_t probes = std::min<std::size_t>(n - 1, kMaxProbeWindows);
    DualDecodeReading readingA;
    DualDecodeReading readingB;
    DualDecodeReading readingC;
    for (std::size_t k = 1; k <= probes; ++k) {
      checkCancellation(stop);
      std::vector<WindowToken> a = decode(plansA[k]);
      // A window laid out exactly as A's is not decoded again.
      auto readingOf = [&](const std::vector<WindowPlan>& plans) {
        return k < plans.size() && plans[k] != plansA[k] ? decode(plans[k]) : a;
      };
      readingB.add(readingOf(plansB));
      readingC.add(readingOf(plansC));
      readingA.add(std::move(a));
    }

    DualDecodeLayout choice = DualDecodeLayout::A;
    if (probes > 0) {
      const DualDecodeMeasures measures = DualDecodeArbitration::measure(
          readingA, readingB, readingC, DualDecodeArbitration::agreementToleranceFrames(overlapSeconds));
      choice = DualDecodeArbitration::choose(measures);
      probeLogger.debug(DualDecodeArbitration::logLine(measures, choice));
    } else {
      probeLogger.debug(
          DualDecodeArbitration::logLine(DualDecodeArbitration::measure(readingA, readingB, readingC, 0), choice));
    }

    const DualDecodeReading& chosen = choice == DualDecodeLayout::B   ? readingB
                                      : choice == DualDecodeLayout::C ? readingC
                                                                      : readingA;
    for (const std::vector<WindowToken>& window : chosen.windows) outputs.push_back(window);
    if (probes > 0) report(probes + 1);

    const std::vector<WindowPlan>& plans = choice == DualDecodeLayout::B   ? plansB
                                           : choice == DualDecodeLayout::C ? plansC
                                                                           : plansA;
    for (std::size_t k = probes + 1; k < plans.size(); ++k) {
      checkCancellation(stop);
      outputs.push_back(decode(plans[k]));
      report(k + 1);
    }
  }

  std::vector<WindowToken> merged;
  if (outputs.size() == 1) {
    merged = std::move(outputs.front());
    sortByTimestamp(merged);
  } else if (outputs.size() > 1) {
    const std::shared_ptr<const TokenVocabulary> vocabularyHandle = manager.vocabulary();
    static const TokenVocabulary kEmptyVocabulary;
    const TokenVocabulary& vocabulary = vocabularyHandle ? *vocabularyHandle : kEmptyVocabulary;
    const std::optional<SpliceSafeTokenIds> safeIds = spliceSafeTokenIds(vocabulary);
    const std::optional<CaseVariantIds> variants = caseVariantCanonicalIds(vocabulary);
    merged = std::move(outputs.front());
    for (std::size_t i = 1; i < outputs.size(); ++i) merged = mergeChunks(merged, outputs[i], safeIds, variants);
    sortByTimestamp(merged);
    merged = collapseSeamWordDuplicates(std::move(merged), vocabulary);
  }

  return makeResult(manager, merged, startTime);
}

}  // namespace kestrelvox

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/download/repo.h"

namespace kestrelvox {

// The language a Kokoro synthesizer speaks; each has its own repository
// folder, default voice and voice list.
enum class KokoroAneVariant { english, mandarin, japanese };

inline constexpr std::array<KokoroAneVariant, 3> allKokoroAneVariants{
    KokoroAneVariant::english, KokoroAneVariant::mandarin, KokoroAneVariant::japanese};

// "english", "mandarin", "japanese".
std::string_view toString(KokoroAneVariant variant);
// Exactly one of the raw values, letter case included; none otherwise.
std::optional<KokoroAneVariant> kokoroAneVariantFromString(std::string_view raw);
// kokoroAne, kokoroAneZh, kokoroAneJa.
Repo repo(KokoroAneVariant variant);
std::string_view defaultVoice(KokoroAneVariant variant);
std::span<const std::string_view> knownVoices(KokoroAneVariant variant);
// Mandarin and Japanese voice files sit in the repository folder's voices/.
bool useVoicesSubdir(KokoroAneVariant variant);

// The seven compiled stage models, in the order they run.
enum class KokoroAneStage { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

inline constexpr std::array<KokoroAneStage, 7> allKokoroAneStages{
    KokoroAneStage::albert, KokoroAneStage::postAlbert, KokoroAneStage::alignment, KokoroAneStage::prosody,
    KokoroAneStage::noise,  KokoroAneStage::vocoder,    KokoroAneStage::tail};

// The case name ("albert", "postAlbert", ...): how errors name the stage.
std::string_view toString(KokoroAneStage stage);
std::optional<KokoroAneStage> kokoroAneStageFromString(std::string_view raw);
// The compiled bundle's folder name in the repository folder.
const std::string& bundleName(KokoroAneStage stage);

// The member of a per-stage record (one member named after each stage) that
// belongs to `stage`; const when the record is.
template <typename Record>
auto& stageMember(Record& record, KokoroAneStage stage) {
  switch (stage) {
    case KokoroAneStage::albert: return record.albert;
    case KokoroAneStage::postAlbert: return record.postAlbert;
    case KokoroAneStage::alignment: return record.alignment;
    case KokoroAneStage::prosody: return record.prosody;
    case KokoroAneStage::noise: return record.noise;
    case KokoroAneStage::vocoder: return record.vocoder;
    case KokoroAneStage::tail: return record.tail;
  }
  return record.albert;
}

// Wall-clock milliseconds of each stage's model call.
struct KokoroAneStageTimings {
  double albert = 0;
  double postAlbert = 0;
  double alignment = 0;
  double prosody = 0;
  double noise = 0;
  double vocoder = 0;
  double tail = 0;

  // Added in stage order.
  double totalMs() const { return albert + postAlbert + alignment + prosody + noise + vocoder + tail; }
  double& operator[](KokoroAneStage stage) { return stageMember(*this, stage); }
  bool operator==(const KokoroAneStageTimings&) const = default;
};

// One synthesized utterance with what the models predicted on the way.
struct KokoroAneSynthesisResult {
  std::vector<float> samples;
  int sampleRate = 24000;
  // Phoneme ids plus the two boundary ids.
  int encoderTokens = 0;
  // The sum of predictedDurations.
  int acousticFrames = 0;
  KokoroAneStageTimings timings;
  std::vector<std::int32_t> inputIds;
  // Frames per input id, each 1...2000.
  std::vector<std::int32_t> predictedDurations;

  double durationSeconds() const {
    return static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
  }
};

}  // namespace kestrelvox

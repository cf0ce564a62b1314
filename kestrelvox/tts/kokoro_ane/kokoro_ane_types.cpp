#include "kestrelvox/tts/kokoro_ane/kokoro_ane_types.h"

#include "kestrelvox/download/model_names.h"
#include "kestrelvox/tts/kokoro_ane/kokoro_ane_constants.h"

namespace kestrelvox {

std::string_view toString(KokoroAneVariant variant) {
  switch (variant) {
    case KokoroAneVariant::english: return "english";
    case KokoroAneVariant::mandarin: return "mandarin";
    case KokoroAneVariant::japanese: return "japanese";
  }
  return "english";
}

std::optional<KokoroAneVariant> kokoroAneVariantFromString(std::string_view raw) {
  for (KokoroAneVariant variant : allKokoroAneVariants) {
    if (toString(variant) == raw) return variant;
  }
  return std::nullopt;
}

Repo repo(KokoroAneVariant variant) {
  switch (variant) {
    case KokoroAneVariant::english: return Repo::kokoroAne;
    case KokoroAneVariant::mandarin: return Repo::kokoroAneZh;
    case KokoroAneVariant::japanese: return Repo::kokoroAneJa;
  }
  return Repo::kokoroAne;
}

std::string_view defaultVoice(KokoroAneVariant variant) {
  switch (variant) {
    case KokoroAneVariant::english: return KokoroAneConstants::defaultVoice;
    case KokoroAneVariant::mandarin: return KokoroAneConstants::defaultVoiceMandarin;
    case KokoroAneVariant::japanese: return KokoroAneConstants::defaultVoiceJapanese;
  }
  return KokoroAneConstants::defaultVoice;
}

std::span<const std::string_view> knownVoices(KokoroAneVariant variant) {
  switch (variant) {
    case KokoroAneVariant::english: return KokoroAneConstants::englishVoices;
    case KokoroAneVariant::mandarin: return KokoroAneConstants::mandarinVoices;
    case KokoroAneVariant::japanese: return KokoroAneConstants::japaneseVoices;
  }
  return KokoroAneConstants::englishVoices;
}

bool useVoicesSubdir(KokoroAneVariant variant) { return variant != KokoroAneVariant::english; }

std::string_view toString(KokoroAneStage stage) {
  switch (stage) {
    case KokoroAneStage::albert: return "albert";
    case KokoroAneStage::postAlbert: return "postAlbert";
    case KokoroAneStage::alignment: return "alignment";
    case KokoroAneStage::prosody: return "prosody";
    case KokoroAneStage::noise: return "noise";
    case KokoroAneStage::vocoder: return "vocoder";
    case KokoroAneStage::tail: return "tail";
  }
  return "albert";
}

std::optional<KokoroAneStage> kokoroAneStageFromString(std::string_view raw) {
  for (KokoroAneStage stage : allKokoroAneStages) {
    if (toString(stage) == raw) return stage;
  }
  return std::nullopt;
}

const std::string& bundleName(KokoroAneStage stage) {
  switch (stage) {
    case KokoroAneStage::albert: return ModelNames::KokoroAne::albert;
    case KokoroAneStage::postAlbert: return ModelNames::KokoroAne::postAlbert;
    case KokoroAneStage::alignment: return ModelNames::KokoroAne::alignment;
    case KokoroAneStage::prosody: return ModelNames::KokoroAne::prosody;
    case KokoroAneStage::noise: return ModelNames::KokoroAne::noise;
    case KokoroAneStage::vocoder: return ModelNames::KokoroAne::vocoder;
    case KokoroAneStage::tail: return ModelNames::KokoroAne::tail;
  }
  return ModelNames::KokoroAne::albert;
}

}  // namespace kestrelvox

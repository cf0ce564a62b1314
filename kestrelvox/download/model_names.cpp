#include "kestrelvox/download/model_names.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "kestrelvox/download/sortformer_config.h"
#include "kestrelvox/download/quenlet_constants.h"

namespace kestrelvox::ModelNames {
namespace {



NameSet withExtra(const NameSet& base, std::initializer_list<std::string> extra) {
  NameSet result = base;
  result.insert(extra.begin(), extra.end());
  return result;
}

}  // namespace

// ---- Recognizers ----

namespace ASR {
const NameSet& requiredModels() {
  static const NameSet set{preprocessorFile, encoderFile, decoderFile, jointFile};
  return set;
}
const NameSet& requiredModelsFused() {
  static const NameSet set{preprocessorFile, decoderFile, jointFile};
  return set;
}
NameSet requiredModelsV3(ParakeetEncoderPrecision precision) {
  return {preprocessorFile, encoderFileName(precision), decoderFile, jointV3File};
}
std::string vocabulary(Repo) { return vocabularyFile; }
}  // namespace ASR

namespace CTC {
const NameSet& requiredModels() {
  static const NameSet set{melSpectrogramPath, audioEncoderPath};
  return set;
}
}  // namespace CTC

namespace TDTJa {
const NameSet& requiredModels() {
  static const NameSet set{preprocessorFile, encoderFile, decoderFile, jointFile};
  return set;
}
}  // namespace TDTJa

namespace ParakeetEOU {
const NameSet& requiredModels() {
  static const NameSet set{encoderFile, decoderFile, jointFile, vocab};
  return set;
}
}  // namespace ParakeetEOU

namespace NemotronStreaming {
const NameSet& requiredModels() {
  static const NameSet set{preprocessorFile, encoderInt8File, decoderFile, jointFile,
                           decoderJointFile, tokenizer,       metadata};
  return set;
}
}  // namespace NemotronStreaming

namespace ParakeetUnified {
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix) {
  std::string file = "parakeet_unified_encoder_streaming_" + std::string(contextSuffix);
  return file + (precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc");
}
std::string offlineEncoderFile(UnifiedEncoderPrecision precision) {
  return precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File : offlineEncoderFp16File;
}
NameSet requiredModels(const std::optional<std::string>& variant) {
  NameSet set{decoderFile, jointDecisionFile, vocab, metadata};
  if (variant && variant->starts_with("offline")) {
    set.insert(variant->ends_with("fp16") ? offlineEncoderFp16File : offlineEncoderInt8File);
  }
  return set;
}
}  // namespace ParakeetUnified

namespace Canary {
NameSet requiredModels(CanaryPrecision precision) {
  std::string encoderBase = encoderInt4, decoderBase = decoderInt4;
  if (precision == CanaryPrecision::fp16) {
    encoderBase = encoder;
    decoderBase = decoder;
  } else if (precision == CanaryPrecision::int8) {
    encoderBase = encoderInt8;
    decoderBase = decoderInt8;
  }
  return {preprocessorFile, projectionFile, encoderBase + ".mlmodelc", decoderBase + ".mlmodelc", vocabularyFile};
}
}  // namespace Canary

namespace CohereTranscribe {
const NameSet& requiredModels() {
  static const NameSet set{encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab};
  return set;
}
const NameSet& requiredModelsLegacy() {
  static const NameSet set{encoderCompiledFile, decoderCacheExternalCompiledFile, vocab};
  return set;
}
}  // namespace CohereTranscribe

namespace ParaformerZh {
const NameSet& requiredModels() {
  static const NameSet set{preprocessorFile, encoderFile,     encoderInt8File,
                           cifAlphasFile,    decoderFile,     decoderInt8File};
  return set;
}
NameSet requiredModels(const std::optional<std::string>& precision) {
  const bool int8 = precision == "int8";
  return {preprocessorFile, int8 ? encoderInt8File : encoderFile, cifAlphasFile,
          int8 ? decoderInt8File : decoderFile, vocabularyFile};
}
}  // namespace ParaformerZh

namespace SenseVoice {
const NameSet& requiredModels() {
  static const NameSet set{preprocessorFile, encoderFile};
  return set;
}
NameSet requiredModels(const std::optional<std::string>& precision) {
  if (precision == "int8") return {preprocessorFile, encoderInt8File};
  if (precision == "fp32") return {preprocessorFile, encoderFp32File};
  return {preprocessorFile, encoderFile};
}
}  // namespace SenseVoice

// ---- Voice activity, speaker embedding, diarizers ----

namespace VAD {
const NameSet& requiredModels() {
  static const NameSet set{sileroVadFile};
  return set;
}
}  // namespace VAD

namespace FsmnVad {
const NameSet& requiredModels() {
  static const NameSet set{preprocessorFile, scorerFile};
  return set;
}
}  // namespace FsmnVad

namespace CampPlus {
const NameSet& requiredModels() {
  static const NameSet set{preprocessorFile, modelFile};
  return set;
}
}  // namespace CampPlus

namespace Diarizer {
const NameSet& requiredModels() {
  static const NameSet set{segmentationFile, embeddingFile};
  return set;
}
}  // namespace Diarizer

namespace OfflineDiarizer {
const NameSet& requiredModels() {
  static const NameSet set{segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters};
  return set;
}
}  // namespace OfflineDiarizer

namespace Sortformer {
std::string_view toString(ModelPrecision precision) {
  return precision == ModelPrecision::fp16 ? "fp16" : "palettized";
}
std::optional<ModelPrecision> modelPrecisionFromString(std::string_view rawValue) {
  if (rawValue == "fp16") return ModelPrecision::fp16;
  if (rawValue == "palettized") return ModelPrecision::palettized;
  return std::nullopt;
}
const std::vector<ModelPrecision>& allModelPrecisions() {
  static const std::vector<ModelPrecision> all{ModelPrecision::fp16, ModelPrecision::palettized};
  return all;
}
std::string subdirectory(ModelPrecision precision) { return "v3/" + std::string(toString(precision)); }

const std::vector<Variant>& allVariants() {
  static const std::vector<Variant> all{Variant::fastV2,        Variant::fastV2_1,        Variant::balancedV2,
                                        Variant::balancedV2_1,  Variant::highContextV2,   Variant::highContextV2_1,
                                        Variant::efficientV2_1};
  return all;
}
std::string name(Variant variant) {
  switch (variant) {
    case Variant::fastV2: return "Sortformer_v2";
    case Variant::fastV2_1: return "Sortformer_v2.1";
    case Variant::balancedV2: return "SortformerNvidiaLow_v2";
    case Variant::balancedV2_1: return "SortformerNvidiaLow_v2.1";
    case Variant::highContextV2: return "SortformerNvidiaHigh_v2";
    case Variant::highContextV2_1: return "SortformerNvidiaHigh_v2.1";
    case Variant::efficientV2_1: return "SortformerEfficient_v2.1";
  }
  return "Sortformer_v2.1";
}
std::string caseName(Variant variant) {
  switch (variant) {
    case Variant::fastV2: return "fastV2";
    case Variant::fastV2_1: return "fastV2_1";
    case Variant::balancedV2: return "balancedV2";
    case Variant::balancedV2_1: return "balancedV2_1";
    case Variant::highContextV2: return "highContextV2";
    case Variant::highContextV2_1: return "highContextV2_1";
    case Variant::efficientV2_1: return "efficientV2_1";
  }
  return "fastV2_1";
}
std::string fileName(Variant variant, ModelPrecision precision) {
  return subdirectory(precision) + "/" + name(variant) + ".mlmodelc";
}
std::string fileName(Variant variant) { return fileName(variant, ModelPrecision::fp16); }
const SortformerConfig& defaultConfiguration(Variant variant) {
  switch (variant) {
    case Variant::fastV2: return SortformerConfig::fastV2;
    case Variant::fastV2_1: return SortformerConfig::fastV2_1;
    case Variant::balancedV2: return SortformerConfig::balancedV2;
    case Variant::balancedV2_1: return SortformerConfig::balancedV2_1;
    case Variant::highContextV2: return SortformerConfig::highContextV2;
    case Variant::highContextV2_1: return SortformerConfig::highContextV2_1;
    case Variant::efficientV2_1: return SortformerConfig::efficientV2_1;
  }
  return SortformerConfig::fastV2_1;
}
bool isCompatible(Variant variant, const SortformerConfig& config) {
  return config.isCompatible(defaultConfiguration(variant));
}
std::string bundle(Variant variant) { return fileName(variant, ModelPrecision::fp16); }
std::string bundle(Variant variant, ModelPrecision precision) { return fileName(variant, precision); }
std::optional<std::string> bundle(const SortformerConfig& config) {
  if (!config.modelVariant()) return std::nullopt;
  return fileName(*config.modelVariant(), config.precision);
}
std::string offlineBundle(ModelPrecision precision) {
  return subdirectory(precision) + "/" + offlineModelName + ".mlmodelc";
}
NameSet requiredModels() {
  NameSet set;
  for (auto variant : allVariants()) set.insert("v3/fp16/" + name(variant) + ".mlmodelc");
  return set;
}
}  // namespace Sortformer

namespace LSEEND {
const std::vector<Variant>& allVariants() {
  static const std::vector<Variant> all{Variant::ami, Variant::callhome, Variant::dihard2, Variant::dihard3};
  return all;
}
const std::vector<StepSize>& allStepSizes() {
  static const std::vector<StepSize> all{StepSize::step100ms, StepSize::step200ms, StepSize::step300ms,
                                         StepSize::step400ms, StepSize::step500ms};
  return all;
}
std::string description(Variant variant) {
  switch (variant) {
    case Variant::ami: return "ls_eend_ami";
    case Variant::callhome: return "ls_eend_ch";
    case Variant::dihard2: return "ls_eend_dih2";
    case Variant::dihard3: return "ls_eend_dih3";
  }
  return "ls_eend_dih3";
}
std::string name(Variant variant) { return description(variant); }
Repo repo(Variant variant) {
  switch (variant) {
    case Variant::ami: return Repo::lseendAmi;
    case Variant::callhome: return Repo::lseendCallHome;
    case Variant::dihard2: return Repo::lseendDihard2;
    case Variant::dihard3: return Repo::lseendDihard3;
  }
  return Repo::lseendDihard3;
}
std::string description(StepSize step) { return std::to_string(rawValue(step) * 100) + "ms"; }
int rawValue(StepSize step) { return static_cast<int>(step); }
std::optional<StepSize> stepSizeFromRawValue(int rawValue) {
  if (rawValue < 1 || rawValue > 5) return std::nullopt;
  return static_cast<StepSize>(rawValue);
}
std::string name(Variant variant, StepSize step) { return description(variant) + "_" + description(step); }
std::string fileName(Variant variant, StepSize step) {
  return description(step) + "/" + name(variant, step) + ".mlmodelc";
}
std::vector<std::string> bundle(Variant variant, StepSize step) { return {fileName(variant, step)}; }
std::vector<std::string> defaultBundle() { return bundle(defaultVariant, defaultStep); }
NameSet requiredModels() {
  NameSet set;
  for (auto variant : allVariants()) {
    for (auto step : allStepSizes()) set.insert(fileName(variant, step));
  }
  return set;
}
}  // namespace LSEEND

// ---- Synthesizers and grapheme-to-phoneme ----

namespace PocketTTS {
std::string flowlmStepFileFor(PocketTtsPrecision precision) {
  return precision == PocketTtsPrecision::fp16 ? flowlmStepFile : flowlmStepV2File;
}
const NameSet& requiredModels() {
  static const NameSet set{condPrefillFile, flowlmStepFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir};
  return set;
}
NameSet requiredModels(PocketTtsPrecision precision) {
  return {condPrefillFile, flowlmStepFileFor(precision), flowDecoderFusedFile, mimiDecoderFile, constantsBinDir};
}
NameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
  switch (placement) {
    case PocketTtsModelPlacement::gpu: return requiredModels(precision);
    case PocketTtsModelPlacement::ane:
      return {condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir};
    case PocketTtsModelPlacement::aneState: return {pocketStateFile, mimiDecoderFile, constantsBinDir};
  }
  return requiredModels(precision);
}
}  // namespace PocketTTS

namespace StyleTTS2 {
const NameSet& requiredModels() {
  static const NameSet set{textEncoderFile,       bertFile,          refEncoderFile, fusedDiffusionSamplerFile,
                           durationPredictorFile, fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile};
  return set;
}
const NameSet& allModels() {
  static const NameSet set =
      withExtra(requiredModels(), {bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                                   fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File});
  return set;
}
NameSet bucketModels(int t) {
  if (t != 64 && t != 128 && t != 256) return {};
  const std::string suffix = "_t" + std::to_string(t) + ".mlmodelc";
  return {bert + suffix, fusedDiffusionSampler + suffix};
}
}  // namespace StyleTTS2

namespace Supertonic3 {
const NameSet& requiredModels() {
  static const NameSet set{textEncoderFile, durationPredictorFile, vectorEstimatorFile, vocoderFile};
  return set;
}
const NameSet& sharedModelFiles() {
  static const NameSet set{textEncoderFile, durationPredictorFile, vocoderFile};
  return set;
}
const NameSet& companionFiles() {
  static const NameSet set{configFile, unicodeIndexerFile};
  return set;
}
const NameSet& requiredFiles() {
  static const NameSet set = withExtra(requiredModels(), {configFile, unicodeIndexerFile});
  return set;
}
std::string vectorEstimatorName(const std::optional<std::string>& precisionSuffix, std::optional<int> bucket) {
  std::string name = vectorEstimator;
  if (bucket) name += "_L" + std::to_string(*bucket);
  if (precisionSuffix) name += "_" + *precisionSuffix;
  return name;
}
std::string vectorEstimatorFileFor(const std::optional<std::string>& precisionSuffix, std::optional<int> bucket) {
  if (!precisionSuffix && !bucket) return vectorEstimatorFile;
  return variantsSubdir + "/" + vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
}
NameSet requiredFiles(const std::optional<std::string>& veVariant) {
  NameSet set = sharedModelFiles();
  set.insert(companionFiles().begin(), companionFiles().end());
  if (veVariant && veVariant->starts_with("dyn-")) {
    set.insert(variantsSubdir + "/VectorEstimator_" + veVariant->substr(4) + ".mlmodelc");
  } else if (veVariant && veVariant->starts_with("ane-")) {
    const std::string rest = veVariant->substr(4);
    for (int bucket : aneBuckets) {
      set.insert(variantsSubdir + "/" + vectorEstimatorName(rest, bucket) + ".mlmodelc");
    }
  } else {
    set.insert(vectorEstimatorFile);
  }
  return set;
}
}  // namespace Supertonic3

namespace Quenlet {
std::string synthesizerFile(int frames) { return "synthesizer_f" + std::to_string(frames) + ".mlmodelc"; }
const NameSet& requiredModels() {
  static const NameSet set = [] {
    NameSet names{encoderFile};
    for (int frames : QuenletConstants::frameBuckets) names.insert(synthesizerFile(frames));
    return names;
  }();
  return set;
}
}  // namespace Quenlet

namespace LuxTts {
std::optional<std::string> variantOverride() {
  const char* raw = std::getenv("KESTRELVOX_LUXTTS_VARIANT");
  if (!raw) return std::nullopt;
  std::string_view text(raw);
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered == gpuVariant || lowered == aneVariant) return lowered;
  return std::nullopt;
}
std::string defaultVariant() { return variantOverride().value_or(gpuVariant); }
std::string textEncoderFile(std::string_view variant) { return std::string(variant) + "/TextEncoder.mlmodelc"; }
std::string fmDecoderFile(std::string_view variant) { return std::string(variant) + "/FmDecoder.mlmodelc"; }
NameSet requiredFiles(const std::optional<std::string>& variant) {
  const std::string chosen = variant ? *variant : defaultVariant();
  return {textEncoderFile(chosen), fmDecoderFile(chosen), vocoder282File, vocoder555File, tokensFile, configFile};
}
}  // namespace LuxTts

namespace NeuTts {
const NameSet& requiredModels() {
  static const NameSet set{prefillFile, decodeFile, codecFile};
  return set;
}
}  // namespace NeuTts

namespace KokoroAne {
const NameSet& requiredCoreMLModels() {
  static const NameSet set{albert, postAlbert, alignment, prosody, noise, vocoder, tail};
  return set;
}
NameSet requiredModels() { return withExtra(requiredCoreMLModels(), {vocab, defaultVoiceFile}); }
const NameSet& requiredModelsZh() {
  static const NameSet set = withExtra(requiredCoreMLModels(), {vocab, defaultVoiceFileZh, g2pwModelZh});
  return set;
}
const NameSet& requiredModelsJa() {
  static const NameSet set = withExtra(requiredCoreMLModels(), {vocab, defaultVoiceFileJa});
  return set;
}
}  // namespace KokoroAne

namespace G2P {
const NameSet& requiredModels() {
  static const NameSet set{encoderFile, decoderFile, vocabularyFile};
  return set;
}
}  // namespace G2P

namespace MultilingualG2P {
const NameSet& requiredModels() {
  static const NameSet set{encoderFile, decoderFile};
  return set;
}
}  // namespace MultilingualG2P

// ---- Entry point ----

NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
  using K = Repo::Kind;
  switch (repo.kind()) {
    case K::vad: return VAD::requiredModels();
    case K::parakeetV3: {
      auto precision = variant ? parakeetEncoderPrecisionFromString(*variant) : std::nullopt;
      return ASR::requiredModelsV3(precision.value_or(ParakeetEncoderPrecision::int8));
    }
    case K::parakeetV2: return ASR::requiredModels();
    case K::parakeetCtc110m:
    case K::parakeetCtc06b: return CTC::requiredModels();
    case K::senseVoiceSmall: return SenseVoice::requiredModels(variant);
    case K::campPlus: return CampPlus::requiredModels();
    case K::fsmnVad: return FsmnVad::requiredModels();
    case K::paraformerLargeZh: return ParaformerZh::requiredModels();
    case K::parakeetJa: return TDTJa::requiredModels();
    case K::parakeetEou160:
    case K::parakeetEou320:
    case K::parakeetEou1280: return ParakeetEOU::requiredModels();
    case K::nemotronStreaming2240:
    case K::nemotronStreaming1120:
    case K::nemotronStreaming560: return NemotronStreaming::requiredModels();
    case K::parakeetUnified: return ParakeetUnified::requiredModels(variant);
    case K::nemotronMultilingual:
      return {"preprocessor.mlmodelc",  "encoder.mlmodelc",
              "decoder.mlmodelc",       "joint.mlmodelc",
              "decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc",
              "joint_noencproj_batched.mlmodelc"};
    case K::diarizer:
      return variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
    case K::kokoro: return G2P::requiredModels();
    case K::kokoroAne: return KokoroAne::requiredModels();
    case K::kokoroAneZh: return KokoroAne::requiredModelsZh();
    case K::kokoroAneJa: return KokoroAne::requiredModelsJa();
    case K::sortformer: return variant ? NameSet{*variant} : Sortformer::requiredModels();
    case K::lseendAmi:
    case K::lseendCallHome:
    case K::lseendDihard2:
    case K::lseendDihard3: return variant ? NameSet{*variant + ".mlmodelc"} : LSEEND::requiredModels();
    case K::pocketTts: return PocketTTS::requiredModels();
    case K::multilingualG2p: return MultilingualG2P::requiredModels();
    case K::parakeetTdtCtc110m: return ASR::requiredModelsFused();
    case K::cohereTranscribeCoreml: return CohereTranscribe::requiredModels();
    case K::canary1bV2: {
      auto precision = variant ? canaryPrecisionFromString(*variant) : std::nullopt;
      return Canary::requiredModels(precision.value_or(CanaryPrecision::int4));
    }
    case K::styletts2:
      if (variant == "all") return StyleTTS2::allModels();
      if (variant == "t64") return StyleTTS2::bucketModels(64);
      if (variant == "t128") return StyleTTS2::bucketModels(128);
      if (variant == "t256") return StyleTTS2::bucketModels(256);
      return StyleTTS2::requiredModels();
    case K::supertonic3: return Supertonic3::requiredFiles(variant);
    case K::neuTts: return NeuTts::requiredModels();
    case K::luxtts: return LuxTts::requiredFiles(variant);
    case K::quenletMicro:
    case K::quenletNano: return Quenlet::requiredModels();
  }
  return {};
}

}  // namespace kestrelvox::ModelNames

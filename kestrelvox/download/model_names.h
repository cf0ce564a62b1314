#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/download/canary_precision.h"
#include "kestrelvox/download/unified_encoder_precision.h"
#include "kestrelvox/download/repo.h"
#include "kestrelvox/download/pocket_tts_types.h"

// File names of every model family inside its hub repository, and the files
// that must be present before a family can load.
//
// Names are paths relative to the family's folder in the repository. Sets
// returned by reference are built once on first use and shared; sets returned
// by value are built on each call.
namespace kestrelvox {

struct SortformerConfig;

namespace ModelNames {

using NameSet = std::set<std::string>;

// The files a repository's family needs, for an optional variant text whose
// meaning depends on the repository.
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);

namespace ASR {
inline const std::string preprocessor = "Preprocessor";
inline const std::string encoder = "Encoder";
inline const std::string decoder = "Decoder";
inline const std::string joint = "JointDecision";
inline const std::string ctcHead = "CtcHead";
inline const std::string preprocessorFile = "Preprocessor.mlmodelc";
inline const std::string encoderFile = "Encoder.mlmodelc";
inline const std::string encoderV2File = "Encoder_v2.mlmodelc";
inline const std::string encoderInt4File = "EncoderInt4.mlmodelc";
inline const std::string decoderFile = "Decoder.mlmodelc";
inline const std::string jointFile = "JointDecision.mlmodelc";
inline const std::string jointV3File = "JointDecisionv3.mlmodelc";
inline const std::string ctcHeadFile = "CtcHead.mlmodelc";
inline const std::string vocabularyFile = "parakeet_vocab.json";
const NameSet& requiredModels();
const NameSet& requiredModelsFused();
NameSet requiredModelsV3(ParakeetEncoderPrecision precision);
std::string vocabulary(Repo repo);
}  // namespace ASR

namespace CTC {
inline const std::string melSpectrogram = "MelSpectrogram";
inline const std::string melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline const std::string audioEncoder = "AudioEncoder";
inline const std::string audioEncoderPath = "AudioEncoder.mlmodelc";
inline const std::string vocabularyPath = "vocab.json";
const NameSet& requiredModels();
}  // namespace CTC

namespace TDTJa {
inline const std::string preprocessor = "Preprocessor";
inline const std::string preprocessorFile = "Preprocessor.mlmodelc";
inline const std::string encoder = "Encoder";
inline const std::string encoderFile = "Encoder.mlmodelc";
inline const std::string decoder = "Decoderv2";
inline const std::string decoderFile = "Decoderv2.mlmodelc";
inline const std::string joint = "Jointerv2";
inline const std::string jointFile = "Jointerv2.mlmodelc";
inline const std::string vocabularyFile = "vocab.json";
const NameSet& requiredModels();
}  // namespace TDTJa

namespace ParakeetEOU {
inline const std::string encoder = "streaming_encoder";
inline const std::string encoderFile = "streaming_encoder.mlmodelc";
inline const std::string decoder = "decoder";
inline const std::string decoderFile = "decoder.mlmodelc";
inline const std::string joint = "joint_decision";
inline const std::string jointFile = "joint_decision.mlmodelc";
inline const std::string vocab = "vocab.json";
const NameSet& requiredModels();
}  // namespace ParakeetEOU

namespace NemotronStreaming {
inline const std::string preprocessor = "preprocessor";
inline const std::string preprocessorFile = "preprocessor.mlmodelc";
inline const std::string encoder = "encoder";
inline const std::string encoderFile = "encoder.mlmodelc";
inline const std::string encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline const std::string decoder = "decoder";
inline const std::string decoderFile = "decoder.mlmodelc";
inline const std::string joint = "joint";
inline const std::string jointFile = "joint.mlmodelc";
inline const std::string decoderJointFile = "decoder_joint.mlmodelc";
inline const std::string tokenizer = "tokenizer.json";
inline const std::string metadata = "metadata.json";
const NameSet& requiredModels();
}  // namespace NemotronStreaming

namespace NemotronMultilingualStreaming {
inline const std::string preprocessor = "preprocessor";
inline const std::string encoder = "encoder";
inline const std::string decoder = "decoder";
inline const std::string joint = "joint";
inline const std::string preprocessorFile = "preprocessor.mlmodelc";
inline const std::string encoderFile = "encoder.mlmodelc";
inline const std::string decoderFile = "decoder.mlmodelc";
inline const std::string jointFile = "joint.mlmodelc";
inline const std::string preprocessorPackage = "preprocessor.mlpackage";
inline const std::string encoderPackage = "encoder.mlpackage";
inline const std::string decoderPackage = "decoder.mlpackage";
inline const std::string jointPackage = "joint.mlpackage";
inline const std::string tokenizer = "tokenizer.json";
inline const std::string metadata = "metadata.json";
}  // namespace NemotronMultilingualStreaming

namespace ParakeetUnified {
inline const std::string decoderFile = "parakeet_unified_decoder.mlmodelc";
inline const std::string jointDecisionFile = "parakeet_unified_joint_decision_single_step.mlmodelc";
inline const std::string vocab = "vocab.json";
inline const std::string metadata = "metadata.json";
inline const std::string streamingEncoderInt8File = "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
inline const std::string streamingEncoderFp16File = "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
inline const std::string offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc";
inline const std::string offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix);
std::string offlineEncoderFile(UnifiedEncoderPrecision precision);
NameSet requiredModels(const std::optional<std::string>& variant);
}  // namespace ParakeetUnified

namespace Canary {
inline const std::string preprocessor = "Preprocessor";
inline const std::string preprocessorFile = "Preprocessor.mlmodelc";
inline const std::string projection = "Projection";
inline const std::string projectionFile = "Projection.mlmodelc";
inline const std::string encoder = "Encoder";
inline const std::string encoderInt4 = "EncoderInt4";
inline const std::string encoderInt8 = "EncoderInt8";
inline const std::string decoder = "Decoder";
inline const std::string decoderInt4 = "DecoderInt4";
inline const std::string decoderInt8 = "DecoderInt8";
inline const std::string vocabularyFile = "vocab.json";
NameSet requiredModels(CanaryPrecision precision);
}  // namespace Canary

namespace CohereTranscribe {
inline const std::string encoder = "cohere_encoder";
inline const std::string encoderCompiledFile = "cohere_encoder.mlmodelc";
inline const std::string decoderCacheExternal = "cohere_decoder_cache_external";
inline const std::string decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline const std::string decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline const std::string decoderCacheExternalV2CompiledFile = "cohere_decoder_cache_external_v2.mlmodelc";
inline const std::string vocab = "vocab.json";
const NameSet& requiredModels();
const NameSet& requiredModelsLegacy();
}  // namespace CohereTranscribe

namespace ParaformerZh {
inline const std::string preprocessor = "ParaformerPreprocessor";
inline const std::string encoder = "ParaformerEncoder";
inline const std::string encoderInt8 = "ParaformerEncoder_int8";
inline const std::string cifAlphas = "ParaformerCifAlphas";
inline const std::string decoder = "ParaformerDecoder";
inline const std::string decoderInt8 = "ParaformerDecoder_int8";
inline const std::string preprocessorFile = "ParaformerPreprocessor.mlmodelc";
inline const std::string encoderFile = "ParaformerEncoder.mlmodelc";
inline const std::string encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
inline const std::string cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
inline const std::string decoderFile = "ParaformerDecoder.mlmodelc";
inline const std::string decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
inline const std::string vocabularyFile = "vocab.json";
const NameSet& requiredModels();
// What one precision ("int8", else fp16) loads: its four bundles and the
// vocabulary.
NameSet requiredModels(const std::optional<std::string>& precision);
}  // namespace ParaformerZh

namespace SenseVoice {
inline const std::string preprocessor = "SenseVoicePreprocessor";
inline const std::string encoder = "SenseVoiceSmall";
inline const std::string encoderInt8 = "SenseVoiceSmall_int8";
inline const std::string encoderFp32 = "SenseVoiceSmall_fp32";
inline const std::string preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
inline const std::string encoderFile = "SenseVoiceSmall.mlmodelc";
inline const std::string encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
inline const std::string encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
inline const std::string vocabularyFile = "vocab.json";
const NameSet& requiredModels();
NameSet requiredModels(const std::optional<std::string>& precision);
}  // namespace SenseVoice

// --- Voice activity, speaker embedding and diarizers ---

namespace VAD {
inline const std::string sileroVad = "silero-vad-unified-256ms-v6.2.1";
inline const std::string sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
const NameSet& requiredModels();
}  // namespace VAD

namespace FsmnVad {
inline const std::string preprocessor = "FsmnVadPreprocessor";
inline const std::string preprocessorFile = "FsmnVadPreprocessor.mlmodelc";
inline const std::string scorer = "FsmnVad";
inline const std::string scorerFile = "FsmnVad.mlmodelc";
const NameSet& requiredModels();
}  // namespace FsmnVad

namespace CampPlus {
inline const std::string preprocessor = "CamPlusPreprocessor";
inline const std::string preprocessorFile = "CamPlusPreprocessor.mlmodelc";
inline const std::string model = "CamPlusPlus";
inline const std::string modelFile = "CamPlusPlus.mlmodelc";
const NameSet& requiredModels();
}  // namespace CampPlus

namespace Diarizer {
inline const std::string segmentation = "pyannote_segmentation";
inline const std::string segmentationFile = "pyannote_segmentation.mlmodelc";
inline const std::string embedding = "wespeaker_v2";
inline const std::string embeddingFile = "wespeaker_v2.mlmodelc";
const NameSet& requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
inline const std::string segmentation = "Segmentation";
inline const std::string segmentationFile = "Segmentation.mlmodelc";
inline const std::string segmentationPath = "Segmentation.mlmodelc";
inline const std::string fbank = "FBank";
inline const std::string fbankFile = "FBank.mlmodelc";
inline const std::string fbankPath = "FBank.mlmodelc";
inline const std::string embedding = "Embedding";
inline const std::string embeddingFile = "Embedding.mlmodelc";
inline const std::string embeddingPath = "Embedding.mlmodelc";
inline const std::string pldaRho = "PldaRho";
inline const std::string pldaRhoFile = "PldaRho.mlmodelc";
inline const std::string pldaRhoPath = "PldaRho.mlmodelc";
inline const std::string pldaParameters = "plda-parameters.json";
const NameSet& requiredModels();
}  // namespace OfflineDiarizer

namespace Sortformer {
enum class ModelPrecision { fp16, palettized };
enum class Variant { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1, efficientV2_1 };

// "fp16", "palettized".
std::string_view toString(ModelPrecision precision);
std::optional<ModelPrecision> modelPrecisionFromString(std::string_view rawValue);
const std::vector<ModelPrecision>& allModelPrecisions();
// "v3/fp16", "v3/palettized".
std::string subdirectory(ModelPrecision precision);

const std::vector<Variant>& allVariants();
// "Sortformer_v2", "Sortformer_v2.1", ...
std::string name(Variant variant);
// The variant's own name as the code spells it: "fastV2", "highContextV2_1", ...
std::string caseName(Variant variant);
std::string fileName(Variant variant, ModelPrecision precision);
std::string fileName(Variant variant);
const SortformerConfig& defaultConfiguration(Variant variant);
// Whether a configuration streams with the same geometry the variant's file
// was exported for (SortformerConfig::isCompatible with the variant's preset).
bool isCompatible(Variant variant, const SortformerConfig& config);

inline const std::string modelsSubdirectory = "v3/fp16";
inline constexpr Variant defaultVariant = Variant::fastV2_1;
inline const std::string defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
inline const std::string offlineModelName = "SortformerOffline_v2.1";
std::string bundle(Variant variant);
std::string bundle(Variant variant, ModelPrecision precision);
std::optional<std::string> bundle(const SortformerConfig& config);
std::string offlineBundle(ModelPrecision precision);
NameSet requiredModels();
}  // namespace Sortformer

namespace LSEEND {
enum class Variant { ami, callhome, dihard2, dihard3 };
enum class StepSize { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };

const std::vector<Variant>& allVariants();
const std::vector<StepSize>& allStepSizes();
// "ls_eend_ami", "ls_eend_ch", "ls_eend_dih2", "ls_eend_dih3".
std::string description(Variant variant);
std::string name(Variant variant);
Repo repo(Variant variant);
// "100ms" ... "500ms".
std::string description(StepSize step);
int rawValue(StepSize step);
std::optional<StepSize> stepSizeFromRawValue(int rawValue);
std::string name(Variant variant, StepSize step);
std::string fileName(Variant variant, StepSize step);

inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;
std::vector<std::string> bundle(Variant variant, StepSize step);
std::vector<std::string> defaultBundle();
NameSet requiredModels();
}  // namespace LSEEND

// --- Synthesizers and grapheme-to-phoneme ---

namespace PocketTTS {
inline const std::string condStep = "cond_step";
inline const std::string condPrefill = "cond_prefill";
inline const std::string condPrefillAne = "cond_prefill_ane";
inline const std::string flowlmStep = "flowlm_step";
inline const std::string flowlmStepV2 = "flowlm_stepv2";
inline const std::string flowlmStepAne = "flowlm_step_ane";
inline const std::string flowDecoder = "flow_decoder";
inline const std::string flowDecoderFused = "flow_decoder_fused";
inline const std::string pocketState = "pocket_state";
inline const std::string mimiDecoder = "mimi_decoder";
inline const std::string mimiEncoder = "mimi_encoderv2";
inline const std::string mimiEncoderV3 = "mimi_encoderv3";
inline const std::string condStepFile = "cond_step.mlmodelc";
inline const std::string condPrefillFile = "cond_prefill.mlmodelc";
inline const std::string condPrefillAneFile = "cond_prefill_ane.mlmodelc";
inline const std::string flowlmStepFile = "flowlm_step.mlmodelc";
inline const std::string flowlmStepV2File = "flowlm_stepv2.mlmodelc";
inline const std::string flowlmStepAneFile = "flowlm_step_ane.mlmodelc";
inline const std::string flowDecoderFile = "flow_decoder.mlmodelc";
inline const std::string flowDecoderFusedFile = "flow_decoder_fused.mlmodelc";
inline const std::string pocketStateFile = "pocket_state.mlmodelc";
inline const std::string mimiDecoderFile = "mimi_decoder.mlmodelc";
inline const std::string mimiEncoderFile = "mimi_encoderv2.mlmodelc";
inline const std::string mimiEncoderV3File = "mimi_encoderv3.mlmodelc";
inline const std::string constantsBinDir = "constants_bin";
inline const std::string speakerProjWeightFile = "speaker_proj_weight.bin";
inline const std::string encoderRecoverPinvFile = "encoder_recover_pinv.bin";
namespace StateFunction {
inline const std::string writeState = "write_state";
inline const std::string prefill = "prefill";
inline const std::string generate = "generate";
}  // namespace StateFunction
std::string flowlmStepFileFor(PocketTtsPrecision precision);
const NameSet& requiredModels();
NameSet requiredModels(PocketTtsPrecision precision);
NameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement);
}  // namespace PocketTTS

namespace StyleTTS2 {
inline const std::string textEncoder = "text_encoder_fp16";
inline const std::string bert = "bert_fp16";
inline const std::string refEncoder = "ref_encoder_fp16";
inline const std::string fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
inline const std::string durationPredictor = "duration_predictor_fp16";
inline const std::string fusedF0nHarSource = "fused_f0n_har_source";
inline const std::string decoderPre = "decoder_pre_fp16";
inline const std::string decoderUpsample = "decoder_upsample_fp16";
inline const std::string textEncoderFile = "text_encoder_fp16.mlmodelc";
inline const std::string bertFile = "bert_fp16.mlmodelc";
inline const std::string bertT64File = "bert_fp16_t64.mlmodelc";
inline const std::string bertT128File = "bert_fp16_t128.mlmodelc";
inline const std::string bertT256File = "bert_fp16_t256.mlmodelc";
inline const std::string refEncoderFile = "ref_encoder_fp16.mlmodelc";
inline const std::string fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
inline const std::string fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline const std::string fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline const std::string fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";
inline const std::string durationPredictorFile = "duration_predictor_fp16.mlmodelc";
inline const std::string fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
inline const std::string decoderPreFile = "decoder_pre_fp16.mlmodelc";
inline const std::string decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";
const NameSet& requiredModels();
const NameSet& allModels();
NameSet bucketModels(int t);
}  // namespace StyleTTS2

namespace Supertonic3 {
inline const std::string textEncoder = "TextEncoder";
inline const std::string textEncoderFile = "TextEncoder.mlmodelc";
inline const std::string durationPredictor = "DurationPredictor";
inline const std::string durationPredictorFile = "DurationPredictor.mlmodelc";
inline const std::string vectorEstimator = "VectorEstimator";
inline const std::string vectorEstimatorFile = "VectorEstimator.mlmodelc";
inline const std::string vocoder = "Vocoder";
inline const std::string vocoderFile = "Vocoder.mlmodelc";
inline const std::string configFile = "tts.json";
inline const std::string unicodeIndexerFile = "unicode_indexer.json";
inline const std::string variantsSubdir = "VectorEstimatorVariants";
inline constexpr std::array<int, 3> aneBuckets{128, 256, 512};
const NameSet& requiredModels();
const NameSet& sharedModelFiles();
const NameSet& companionFiles();
const NameSet& requiredFiles();
std::string vectorEstimatorName(const std::optional<std::string>& precisionSuffix, std::optional<int> bucket);
// The function beside the constant `vectorEstimatorFile`.
std::string vectorEstimatorFileFor(const std::optional<std::string>& precisionSuffix, std::optional<int> bucket);
NameSet requiredFiles(const std::optional<std::string>& veVariant);
}  // namespace Supertonic3

namespace Quenlet {
inline const std::string encoderFile = "encoder.mlmodelc";
std::string synthesizerFile(int frames);
const NameSet& requiredModels();
}  // namespace Quenlet

namespace LuxTts {
inline const std::string gpuVariant = "gpu";
inline const std::string aneVariant = "ane";
inline const std::string tokensFile = "tokens.txt";
inline const std::string configFile = "config.json";
inline const std::string vocoder282File = "vocoder/Vocoder282.mlmodelc";
inline const std::string vocoder555File = "vocoder/Vocoder555.mlmodelc";
// From KESTRELVOX_LUXTTS_VARIANT, read on each call: "gpu" or "ane" or nothing.
std::optional<std::string> variantOverride();
std::string defaultVariant();
std::string textEncoderFile(std::string_view variant);
std::string fmDecoderFile(std::string_view variant);
NameSet requiredFiles(const std::optional<std::string>& variant);
}  // namespace LuxTts

namespace NeuTts {
inline const std::string prefillFile = "LM-Prefill-T768-M2048-fp16.mlmodelc";
inline const std::string decodeFile = "LM-Decode-M2048-fp16-stateful.mlmodelc";
inline const std::string codecFile = "NeuCodec-Decoder-fp16.mlmodelc";
inline const std::string tokenizerFile = "tokenizer.json";
const NameSet& requiredModels();
}  // namespace NeuTts

namespace KokoroAne {
inline const std::string albert = "KokoroAlbert.mlmodelc";
inline const std::string postAlbert = "KokoroPostAlbert.mlmodelc";
inline const std::string alignment = "KokoroAlignment.mlmodelc";
inline const std::string prosody = "KokoroProsody.mlmodelc";
inline const std::string noise = "KokoroNoise_v2.mlmodelc";
inline const std::string vocoder = "KokoroVocoder.mlmodelc";
inline const std::string tail = "KokoroTail_v2.mlmodelc";
inline const std::string vocab = "vocab.json";
inline const std::string defaultVoiceFile = "af_heart.bin";
inline const std::string defaultVoiceFileZh = "voices/zf_001.bin";
inline const std::string defaultVoiceFileJa = "voices/jf_alpha.bin";
inline const std::string g2pwModelZh = "g2pw/g2pw.mlmodelc";
const NameSet& requiredCoreMLModels();
NameSet requiredModels();
const NameSet& requiredModelsZh();
const NameSet& requiredModelsJa();
}  // namespace KokoroAne

namespace G2P {
inline const std::string encoder = "G2PEncoder";
inline const std::string encoderFile = "G2PEncoder.mlmodelc";
inline const std::string decoder = "G2PDecoder";
inline const std::string decoderFile = "G2PDecoder.mlmodelc";
inline const std::string vocabulary = "g2p_vocab";
inline const std::string vocabularyFile = "g2p_vocab.json";
const NameSet& requiredModels();
}  // namespace G2P

namespace MultilingualG2P {
inline const std::string encoder = "MultilingualG2PEncoder";
inline const std::string encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline const std::string decoder = "MultilingualG2PDecoder";
inline const std::string decoderFile = "MultilingualG2PDecoder.mlmodelc";
const NameSet& requiredModels();
}  // namespace MultilingualG2P

}  // namespace ModelNames
}  // namespace kestrelvox

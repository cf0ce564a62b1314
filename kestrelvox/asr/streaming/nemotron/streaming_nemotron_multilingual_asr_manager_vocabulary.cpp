// The custom vocabulary: building the bias and the model it needs.

#include <cstdio>
#include <system_error>

#include "kestrelvox/asr/streaming/nemotron/streaming_nemotron_multilingual_asr_manager.h"
#include "kestrelvox/shared/base/text_format.h"

namespace kestrelvox {

namespace {

constexpr float kDefaultVocabularyBoost = 4.5f;

}  // namespace

void StreamingNemotronMultilingualAsrManager::setCustomVocabulary(std::vector<CustomVocabularyTerm> terms) {
  std::lock_guard lock(mutex_);
  vocabularyTerms_ = std::move(terms);
  rebuildVocabularyBias();
}

void StreamingNemotronMultilingualAsrManager::resetVocabularyBiasMatchState() {
  if (vocabularyBias_) vocabularyBias_->resetMatchState();
}

void StreamingNemotronMultilingualAsrManager::loadLogitsStepDecoderForVocabulary() {
  if (decoderJoint_ || !modelDirectory_) return;
  const std::filesystem::path& folder = *modelDirectory_;
  std::error_code error;
  if (!std::filesystem::exists(folder / "decoder_joint.mlmodelc", error) &&
      !std::filesystem::exists(folder / "decoder_joint.mlpackage", error)) {
    return;
  }
  try {
    decoderJoint_ = platform::ml::Model::load(
        locateModelBundle(folder, "decoder_joint.mlmodelc", "decoder_joint.mlpackage"), mlConfiguration_);
    logger_.info(
        "Loaded decoder_joint for custom vocabulary \u2014 the fused-argmax (B2) path exposes no logits, so biased "
        "decoding uses B1");
  } catch (const std::exception& failure) {
    logger_.warning("Custom vocabulary: failed to load decoder_joint from " + folder.string() + ": " + failure.what());
  }
}

void StreamingNemotronMultilingualAsrManager::rebuildVocabularyBias() {
  if (vocabularyTerms_.empty() || !tokenizer_) {
    vocabularyBias_.reset();
    return;
  }
  if (!decoderJointNoEncProj_ && decoderJointArgmax_ && !decoderJoint_ && !(decoder_ && joint_)) {
    loadLogitsStepDecoderForVocabulary();
    if (!decoderJoint_) {
      vocabularyBias_.reset();
      logger_.error(
          "Custom vocabulary requires a logits-producing step decoder, but only the fused-argmax "
          "(decoder_joint_argmax) asset is loaded. Vocabulary biasing is DISABLED. Ship the decoder_joint_noencproj "
          "or decoder_joint asset to enable it.");
      return;
    }
  }
  std::int64_t heavy = 0;
  for (const CustomVocabularyTerm& term : vocabularyTerms_) {
    if (term.weight() && *term.weight() > NemotronVocabularyBias::kMaxPerTokenWeight) ++heavy;
  }
  if (heavy > 0) {
    logger_.warning("Custom vocabulary: " + std::to_string(heavy) + " term(s) with weight > " +
                    formatFloat(NemotronVocabularyBias::kMaxPerTokenWeight) + " use the " +
                    formatFloat(kDefaultVocabularyBoost) +
                    " default instead (a weight that large is a CTC rescoring value, not a per-token logit bonus)");
  }
  // The tokenizer's own entries below the vocabulary size: the same table
  // as probing every id, without a loop sized by the metadata.
  std::map<std::int64_t, std::string> pieces;
  for (const auto& [id, piece] : tokenizer_->base().vocabulary()) {
    if (id >= 0 && id < config_.vocabSize) pieces.emplace(id, piece);
  }
  vocabularyBias_ = NemotronVocabularyBias::make(vocabularyTerms_, pieces, kDefaultVocabularyBoost);
  if (!vocabularyBias_) {
    logger_.warning("Custom vocabulary: no usable terms after length/weight guards");
  } else if (!decoderJointNoEncProj_ && decoderJointArgmax_) {
    logger_.info(
        "Custom vocabulary active: preferring the logits-producing step decoder over the fused-argmax "
        "(decoder_joint_argmax) asset so emissions can be biased");
  }
}

bool StreamingNemotronMultilingualAsrManager::nemotronBiasLogEnabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("KESTRELVOX_BIAS_LOG");
    if (value == nullptr || *value == '\0') return false;
    const std::string text = value;
    return text != "0" && lowercasedAscii(text) != "false";
  }();
  return enabled;
}

void StreamingNemotronMultilingualAsrManager::traceBiasFlip(std::int64_t plain, std::int64_t picked, float plainLogit,
                                                            float pickedLogit) const {
  if (!nemotronBiasLogEnabled()) return;
  const auto piece = [&](std::int64_t id) -> std::string {
    const std::string* raw = tokenizer_ ? tokenizer_->rawToken(id) : nullptr;
    return raw != nullptr ? *raw : "?";
  };
  const std::string plainPiece = plain == config_.blankIdx ? "<blank>" : piece(plain);
  const std::string line = "bias-flip: '" + plainPiece + "'(" + formatFloat(plainLogit) + ") -> '" + piece(picked) +
                           "'(" + formatFloat(pickedLogit) + ")\n";
  // One write, so lines of concurrent streams do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kestrelvox

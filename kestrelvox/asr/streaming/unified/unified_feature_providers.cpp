#include "kestrelvox/asr/streaming/unified/unified_feature_providers.h"

namespace kestrelvox {

namespace ml = platform::ml;

// The models ask for their inputs once per prediction, many times per
// second: each name is picked by its length and first letter, and one
// comparison with that name confirms it.
namespace {

std::optional<ml::FeatureValue> ifNamed(std::string_view name, std::string_view expected,
                                        const ml::FeatureValue& value) {
  if (name == expected) return value;
  return std::nullopt;
}

}  // namespace

std::set<std::string> UnifiedEncoderFeatureProvider::featureNames() const { return {"mel", "mel_length"}; }

std::optional<ml::FeatureValue> UnifiedEncoderFeatureProvider::featureValue(std::string_view name) const {
  if (name.size() == 3) return ifNamed(name, "mel", mel);
  return ifNamed(name, "mel_length", melLength);
}

std::set<std::string> UnifiedDecoderFeatureProvider::featureNames() const {
  return {"targets", "target_length", "h_in", "c_in"};
}

std::optional<ml::FeatureValue> UnifiedDecoderFeatureProvider::featureValue(std::string_view name) const {
  switch (name.size()) {
    case 7:
      return ifNamed(name, "targets", targets);
    case 4:
      return name[0] == 'h' ? ifNamed(name, "h_in", hIn) : ifNamed(name, "c_in", cIn);
    default:
      return ifNamed(name, "target_length", targetLength);
  }
}

std::set<std::string> UnifiedJointDecisionFeatureProvider::featureNames() const {
  return {"encoder_step", "decoder_step"};
}

std::optional<ml::FeatureValue> UnifiedJointDecisionFeatureProvider::featureValue(std::string_view name) const {
  if (!name.empty() && name[0] == 'e') return ifNamed(name, "encoder_step", encoderStep);
  return ifNamed(name, "decoder_step", decoderStep);
}

}  // namespace kestrelvox

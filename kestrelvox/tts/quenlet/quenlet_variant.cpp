#include "kestrelvox/tts/quenlet/quenlet_variant.h"

namespace kestrelvox {

std::optional<QuenletVariant> QuenletVariant::fromRawValue(std::string_view rawValue) {
  for (const QuenletVariant& variant : allCases()) {
    if (variant.rawValue() == rawValue) return variant;
  }
  return std::nullopt;
}

const std::vector<QuenletVariant>& QuenletVariant::allCases() {
  static const std::vector<QuenletVariant> cases{micro, nano};
  return cases;
}

std::string QuenletVariant::rawValue() const { return kind_ == Kind::micro ? "micro" : "nano"; }

Repo QuenletVariant::repo() const { return kind_ == Kind::micro ? Repo::quenletMicro : Repo::quenletNano; }

}  // namespace kestrelvox

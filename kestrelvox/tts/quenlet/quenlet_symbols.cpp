#include "kestrelvox/tts/quenlet/quenlet_symbols.h"

#include <unordered_map>

#include "kestrelvox/shared/text/unicode_text.h"

namespace kestrelvox::QuenletSymbols {

namespace {

const std::unordered_map<char32_t, std::int32_t>& scalarToId() {
  static const std::unordered_map<char32_t, std::int32_t> map = [] {
    std::unordered_map<char32_t, std::int32_t> ids;
    const std::u32string& table = symbols();
    // In table order, so that a repeated scalar keeps its later id.
    for (std::size_t id = 0; id < table.size(); ++id) ids.insert_or_assign(table[id], static_cast<std::int32_t>(id));
    return ids;
  }();
  return map;
}

}  // namespace

const std::u32string& symbols() {
  static const std::u32string table = std::u32string(U"_") +
      U";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D " +
      U"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz" +
      U"\u0251\u0250\u0252\u00E6\u0253\u0299\u03B2\u0254\u0255\u00E7\u0257\u0256"
      U"\u00F0\u02A4\u0259\u0258\u025A\u025B\u025C\u025D\u025E\u025F\u0284\u0261"
      U"\u0260\u0262\u029B\u0266\u0267\u0127\u0265\u029C\u0268\u026A\u029D\u026D"
      U"\u026C\u026B\u026E\u029F\u0271\u026F\u0270\u014B\u0273\u0272\u0274\u00F8"
      U"\u0275\u0278\u03B8\u0153\u0276\u0298\u0279\u027A\u027E\u027B\u0280\u0281"
      U"\u027D\u0282\u0283\u0288\u02A7\u0289\u028A\u028B\u2C71\u028C\u0263\u0264"
      U"\u028D\u03C7\u028E\u028F\u0291\u0290\u0292\u0294\u02A1\u0295\u02A2\u01C0"
      U"\u01C1\u01C2\u01C3\u02C8\u02CC\u02D0\u02D1\u02BC\u02B4\u02B0\u02B1\u02B2"
      U"\u02B7\u02E0\u02E4\u02DE\u2193\u2191\u2192\u2197\u2198'\u0329'"
      U"\u1D7B";
  return table;
}

std::vector<std::int32_t> sequence(std::string_view text) {
  const auto& ids = scalarToId();
  std::vector<std::int32_t> result;
  result.reserve(text.size());
  for (const char32_t scalar : unicodeScalars(text)) {
    if (const auto found = ids.find(scalar); found != ids.end()) result.push_back(found->second);
  }
  return result;
}

std::vector<std::int32_t> intersperse(std::span<const std::int32_t> ids) {
  std::vector<std::int32_t> result(2 * ids.size() + 1, 0);
  for (std::size_t i = 0; i < ids.size(); ++i) result[2 * i + 1] = ids[i];
  return result;
}

}  // namespace kestrelvox::QuenletSymbols

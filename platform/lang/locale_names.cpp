#include "platform/lang/locale_names.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <numeric>

namespace platform::lang {
namespace {

// Identifiers come as language tags ("zh-Hant-TW") or in the underscore form
// ("zh_Hant_TW"); both name the same locale.
icu::Locale localeFor(std::string_view identifier) {
  std::string tag(identifier);
  std::replace(tag.begin(), tag.end(), '_', '-');
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(icu::StringPiece(tag.data(), static_cast<int32_t>(tag.size())), status);
  if (U_FAILURE(status)) locale.setToBogus();
  return locale;
}

std::optional<std::string> nonEmpty(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::string(text);
}

}  // namespace

LanguageIdentity languageIdentity(std::string_view identifier) {
  const icu::Locale locale = localeFor(identifier);
  if (locale.isBogus()) return {};
  return {.languageCode = nonEmpty(locale.getLanguage()), .script = nonEmpty(locale.getScript())};
}

std::string minimalIdentifier(std::string_view identifier) {
  icu::Locale locale = localeFor(identifier);
  if (locale.isBogus() || *locale.getLanguage() == '\0') return std::string(identifier);
  UErrorCode status = U_ZERO_ERROR;
  locale.addLikelySubtags(status);
  locale.minimizeSubtags(status);
  if (U_FAILURE(status)) return std::string(identifier);
  std::string tag = locale.toLanguageTag<std::string>(status);
  if (U_FAILURE(status) || tag.empty()) return std::string(identifier);
  return tag;
}

std::optional<std::string> englishDisplayName(std::string_view identifier) {
  const icu::Locale locale = localeFor(identifier);
  if (locale.isBogus() || *locale.getLanguage() == '\0') return std::nullopt;
  const icu::Locale english("en");
  // For a language it has no name for, ICU echoes the code.
  icu::UnicodeString language;
  locale.getDisplayLanguage(english, language);
  if (language.isEmpty() || language == icu::UnicodeString::fromUTF8(locale.getLanguage())) return std::nullopt;
  icu::UnicodeString name;
  locale.getDisplayName(english, name);
  std::string result;
  name.toUTF8String(result);
  if (result.empty()) return std::nullopt;
  return result;
}

std::vector<std::size_t> displayOrder(const std::vector<std::string>& names) {
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale("en"), status));
  if (U_FAILURE(status) || !collator) {
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    return order;
  }
  // Secondary strength: letters and accents count, case does not.
  collator->setStrength(icu::Collator::SECONDARY);
  std::vector<icu::UnicodeString> texts;
  texts.reserve(names.size());
  for (const std::string& name : names) texts.push_back(icu::UnicodeString::fromUTF8(name));
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    UErrorCode compareStatus = U_ZERO_ERROR;
    return collator->compare(texts[a], texts[b], compareStatus) == UCOL_LESS;
  });
  return order;
}

}  // namespace platform::lang

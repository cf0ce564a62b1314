#include "talvex/core/date_text.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <chrono>

namespace talvex {

LocalizedDateFormatter::LocalizedDateFormatter(DateStyle dateStyle)
    : format_(icu::DateFormat::createDateTimeInstance(
          dateStyle == DateStyle::long_ ? icu::DateFormat::kLong : icu::DateFormat::kMedium, icu::DateFormat::kShort,
          icu::Locale())) {}

LocalizedDateFormatter::~LocalizedDateFormatter() = default;

std::string LocalizedDateFormatter::format(const Date& date) const {
  if (!format_) return {};
  const double millis =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
  icu::UnicodeString text;
  UErrorCode status = U_ZERO_ERROR;
  format_->format(millis, text, status);
  if (U_FAILURE(status)) return {};
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

}  // namespace talvex

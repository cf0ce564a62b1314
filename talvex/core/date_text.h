#pragma once

#include <unicode/uversion.h>

#include <memory>
#include <string>

#include "talvex/core/record_coding.h"

U_NAMESPACE_BEGIN
class DateFormat;
U_NAMESPACE_END

namespace talvex {

// Dates and times as the user's locale writes them, with the short time
// style and a chosen date style. One ICU formatter is made per object and
// reused, so a caller that formats many dates keeps one. Not thread-safe.
class LocalizedDateFormatter {
 public:
  enum class DateStyle { medium, long_ };

  explicit LocalizedDateFormatter(DateStyle dateStyle);
  ~LocalizedDateFormatter();
  LocalizedDateFormatter(const LocalizedDateFormatter&) = delete;
  LocalizedDateFormatter& operator=(const LocalizedDateFormatter&) = delete;

  // UTF-8; empty when the locale's data cannot format it.
  std::string format(const Date& date) const;

 private:
  std::unique_ptr<icu::DateFormat> format_;
};

}  // namespace talvex

#include "test_support/base/comma_locale.h"

#include <clocale>
#include <cstring>
#include <stdexcept>

namespace test_support {

CommaNumericLocale::CommaNumericLocale() : previousC_(std::setlocale(LC_ALL, nullptr)), previousGlobal_() {
  for (const char* candidate : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
    try {
      std::locale::global(std::locale(std::locale::classic(), candidate, std::locale::numeric));
    } catch (const std::runtime_error&) {
      continue;
    }
    // The C library's numeric category as well, for printf and strtod.
    if (std::setlocale(LC_NUMERIC, candidate) == nullptr || std::strcmp(std::localeconv()->decimal_point, ",") != 0) {
      std::locale::global(previousGlobal_);
      std::setlocale(LC_ALL, previousC_.c_str());
      continue;
    }
    name_ = candidate;
    return;
  }
}

CommaNumericLocale::~CommaNumericLocale() {
  std::locale::global(previousGlobal_);
  std::setlocale(LC_ALL, previousC_.c_str());
}

}  // namespace test_support

#pragma once

#include <locale>
#include <string>

namespace test_support {

// For the life of the object the process runs under a numeric locale whose
// decimal separator is a comma (de_DE.UTF-8, which scripts/setup makes
// available), both for the C library (printf, strtod) and as the global C++
// locale, as an application that takes its locale from the environment
// would. The previous locales come back when the object goes.
class CommaNumericLocale {
 public:
  CommaNumericLocale();
  ~CommaNumericLocale();
  CommaNumericLocale(const CommaNumericLocale&) = delete;
  CommaNumericLocale& operator=(const CommaNumericLocale&) = delete;

  // The locale in force, or empty when this machine has none with a comma;
  // tests assert it is set, so a missing locale fails rather than skips.
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string previousC_;
  std::locale previousGlobal_;
};

}  // namespace test_support

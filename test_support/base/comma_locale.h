#pragma once

#include <locale>
#include <string>

namespace test_support {

// Puts the process (the C locale and the C++ global locale) in the first
// installed locale that writes numbers with a decimal comma, for tests that
// numbers are read and written the same whatever the locale; the previous
// locales come back with restore() or when the object goes. Nothing changes
// when no such locale is installed.
class ScopedCommaLocale {
 public:
  ScopedCommaLocale();
  ~ScopedCommaLocale() { restore(); }
  ScopedCommaLocale(const ScopedCommaLocale&) = delete;
  ScopedCommaLocale& operator=(const ScopedCommaLocale&) = delete;

  // The comma locale that was put in effect ("de_DE.UTF-8", ...), or null
  // when none is installed.
  const char* name() const { return name_; }
  void restore();

 private:
  const char* name_ = nullptr;
  bool active_ = false;
  std::string previousC_;
  std::locale previousGlobal_;
};

}  // namespace test_support

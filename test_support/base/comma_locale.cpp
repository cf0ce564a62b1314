#include "test_support/base/comma_locale.h"

#include <clocale>
#include <stdexcept>

namespace test_support {

ScopedCommaLocale::ScopedCommaLocale() : previousC_(std::setlocale(LC_ALL, nullptr)) {
  for (const char* candidate : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "pt_BR.UTF-8", "pt_BR.utf8"}) {
    try {
      // A named global locale sets the C locale too.
      previousGlobal_ = std::locale::global(std::locale(candidate));
    } catch (const std::runtime_error&) {
      continue;
    }
    name_ = candidate;
    active_ = true;
    return;
  }
}

void ScopedCommaLocale::restore() {
  if (!active_) return;
  std::locale::global(previousGlobal_);
  std::setlocale(LC_ALL, previousC_.c_str());
  active_ = false;
}

}  // namespace test_support

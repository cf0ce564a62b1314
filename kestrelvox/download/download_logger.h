#pragma once

#include "kestrelvox/shared/base/app_logger.h"

namespace kestrelvox {

// The hub and cache code shares one logger category.
inline const AppLogger& downloadLogger() {
  static const AppLogger instance("DownloadUtils");
  return instance;
}

}  // namespace kestrelvox

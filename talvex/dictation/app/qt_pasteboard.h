#pragma once

#include <string>

#include "platform/desktop/accessibility.h"

namespace talvex {

// The general pasteboard over Qt's clipboard (the X CLIPBOARD selection).
// Needs a QGuiApplication; on the GUI thread. While this process owns the
// clipboard, other applications get the text from its event loop.
class QtPasteboard final : public platform::desktop::Pasteboard {
 public:
  void clearContents() override;
  // False without a QGuiApplication, or when the clipboard does not hold the
  // text afterwards.
  bool setString(const std::string& text) override;
};

}  // namespace talvex

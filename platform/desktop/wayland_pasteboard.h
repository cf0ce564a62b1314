#pragma once

#include <string>

#include "platform/desktop/accessibility.h"

namespace platform::desktop {

// The clipboard of a Wayland session through wl-clipboard's wl-copy, which
// can own the selection while another application has the focus (a
// compositor gives the selection only to a client with focus, or to one of
// the data-control protocol, which wl-copy speaks). wl-copy stays in the
// background serving the text until something else is copied. Without
// wl-copy the fallback pasteboard is used.
class WaylandPasteboard final : public Pasteboard {
 public:
  // `fallback` must outlive the object.
  explicit WaylandPasteboard(Pasteboard& fallback);

  void clearContents() override;
  // False when wl-copy fails, or, without it, when the fallback does.
  bool setString(const std::string& text) override;

 private:
  Pasteboard& fallback_;
};

}  // namespace platform::desktop

#include "platform/lang/sentences.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <climits>
#include <memory>

namespace platform::lang {

std::vector<std::string_view> sentences(std::string_view text) {
  std::vector<std::string_view> result;
  if (text.empty()) return result;
  // The iterator counts in 32-bit offsets; a larger text is one sentence.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return {text};
  // UText over the UTF-8 bytes: the iterator's boundaries are byte offsets.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !utext || !it) return {text};
  it->setText(utext.get(), status);
  if (U_FAILURE(status)) return {text};
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    if (start < 0 || end <= start || static_cast<std::size_t>(end) > text.size()) continue;
    result.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  return result;
}

}  // namespace platform::lang

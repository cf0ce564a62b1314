#pragma once

// The generated English sentences the text-normalization benchmarks share.

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

template <std::size_t N>
inline const char* pick(std::mt19937& random, const char* const (&choices)[N]) {
  return choices[std::uniform_int_distribution<std::size_t>(0, N - 1)(random)];
}

inline constexpr const char* kPlainWords[] = {"the", "we", "paid", "meeting", "report", "on", "for", "and", "is",
                                       "about", "with", "team", "office", "please", "send", "it", "to",
                                       "tomorrow", "after", "lunch", "budget", "review", "was", "great"};

// Sentences of 5 to 40 words from `seed`: plain words, with about one word in
// four replaced by an item of `items` (an item of several words counts as
// that many), each sentence ended by `end` when it is not empty.
template <std::size_t N>
std::vector<std::string> mixedCorpus(std::size_t count, const char* const (&items)[N], unsigned seed,
                                     std::string_view end) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> length(5, 40);
  std::uniform_int_distribution<int> kind(0, 3);
  std::vector<std::string> corpus;
  corpus.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const int words = length(random);
    std::string sentence;
    int n = 0;
    while (n < words) {
      if (!sentence.empty()) sentence += ' ';
      if (kind(random) == 0) {
        const std::string item = pick(random, items);
        sentence += item;
        n += static_cast<int>(std::count(item.begin(), item.end(), ' ')) + 1;
      } else {
        sentence += pick(random, kPlainWords);
        ++n;
      }
    }
    sentence += end;
    corpus.push_back(std::move(sentence));
  }
  return corpus;
}

// Written-form sentences: plain words mixed with amounts, numbers, dates,
// times, units, telephone numbers and web addresses.
inline std::vector<std::string> writtenCorpus(std::size_t count) {
  static const char* const kWritten[] = {
      "$25",      "$5.50",      "1,234",         "Jan 5, 2020", "3:45 pm",        "5 km",     "60 km/h",
      "2.5 kg",   "1990s",      "555-123-4567",  "www.example.com", "Dr.",       "21st",     "10-20",
      "3/4",      "2+2=4",      "100%",          "123 Main St", "info@example.com", "Chapter IV", "1.5 million"};
  return mixedCorpus(count, kWritten, 106, ".");
}

}  // namespace bench

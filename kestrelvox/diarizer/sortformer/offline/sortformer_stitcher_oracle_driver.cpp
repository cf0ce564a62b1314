// Reads window-stitching problems from standard input and writes our slot
// mapping, for the scipy oracle (sortformer_stitcher_oracle_test.py).
//
//   align <frames> <slots> <frames*slots global values> <frames*slots window values>
//     -> <slots values: the global slot of each window slot>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "kestrelvox/diarizer/sortformer/offline/sortformer_speaker_stitcher.h"

int main() {
  std::cin.imbue(std::locale::classic());
  std::cout.imbue(std::locale::classic());
  std::string command;
  while (std::cin >> command) {
    if (command != "align") return 2;
    std::int64_t frames = 0, slots = 0;
    std::cin >> frames >> slots;
    std::vector<float> global(static_cast<std::size_t>(frames * slots));
    std::vector<float> window(global.size());
    for (auto& v : global) std::cin >> v;
    for (auto& v : window) std::cin >> v;
    const auto map = kestrelvox::SortformerSpeakerStitcher::alignment(global, window, frames, slots);
    for (std::size_t i = 0; i < map.size(); ++i) std::cout << (i ? " " : "") << map[i];
    std::cout << '\n';
  }
  return 0;
}

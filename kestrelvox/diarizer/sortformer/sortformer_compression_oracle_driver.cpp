// Reads speaker-cache compression problems from standard input and writes
// our choice, for the numpy oracle (sortformer_compression_oracle_test.py).
//
//   select <spkcacheLen> <silence rows per speaker> <frames> <frames*4 float bit patterns>
//     -> <source frame per new row> then, on the next line, <1 for a disabled row, else 0>
#include <bit>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "kestrelvox/diarizer/sortformer/sortformer_state_updater.h"

int main() {
  using namespace kestrelvox;
  std::cin.imbue(std::locale::classic());
  std::cout.imbue(std::locale::classic());
  std::string command;
  while (std::cin >> command) {
    if (command != "select") return 2;
    std::int64_t spkcacheLen = 0, silence = 0, frames = 0;
    std::cin >> spkcacheLen >> silence >> frames;
    std::vector<float> preds(static_cast<std::size_t>(frames * 4));
    for (auto& value : preds) {
      std::uint32_t bits = 0;
      std::cin >> bits;
      value = std::bit_cast<float>(bits);
    }
    const SortformerConfig config(std::nullopt, ModelNames::Sortformer::ModelPrecision::fp16, 6, 1, 7, 40,
                                  spkcacheLen, 31, 0.2f, silence, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
    const auto selection = SortformerStateUpdater(config).selectCacheFrames(preds, frames);
    for (std::size_t i = 0; i < selection.sourceFrames.size(); ++i) {
      std::cout << (i ? " " : "") << selection.sourceFrames[i];
    }
    std::cout << '\n';
    for (std::size_t i = 0; i < selection.disabled.size(); ++i) {
      std::cout << (i ? " " : "") << (selection.disabled[i] ? 1 : 0);
    }
    std::cout << '\n';
  }
  return 0;
}

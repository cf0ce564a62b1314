#include "test_support/fuzz/fuzz_input.h"

#include <cstdio>
#include <cstdlib>

#include "test_support/base/text_file.h"

namespace test_support::fuzz {

std::optional<Choice> choose(const std::uint8_t* data, std::size_t size, std::size_t kinds) {
  if (size == 0 || kinds == 0) return std::nullopt;
  return Choice{data[0] % kinds, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

SeedFolder::SeedFolder(const std::filesystem::path& root, std::string_view target) : folder_(root / target) {
  std::filesystem::create_directories(folder_);
}

void SeedFolder::add(std::uint8_t kind, std::string_view name, std::string_view bytes) const {
  std::string seed(1, static_cast<char>(kind));
  seed += bytes;
  add(name, seed);
}

void SeedFolder::add(std::string_view name, std::string_view bytes) const {
  writeTextFile(folder_ / ("seed-" + std::string(name)), bytes);
}

std::filesystem::path corpusRoot(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argc > 0 ? argv[0] : "seeds");
    std::exit(2);
  }
  return argv[1];
}

}  // namespace test_support::fuzz

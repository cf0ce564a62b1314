#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Inputs of the fuzz targets that stand for one of several files: the first
// byte chooses the file (modulo the number of kinds), the rest is its
// content. Seeds are written the same way, so a seed of one kind mutates
// into the others.
namespace test_support::fuzz {

struct Choice {
  std::size_t kind = 0;
  std::string_view bytes;
};

// None for an empty input.
std::optional<Choice> choose(const std::uint8_t* data, std::size_t size, std::size_t kinds);

// The input as text (it may hold NUL bytes).
std::string_view text(const std::uint8_t* data, std::size_t size);

// The corpus folder of one target: <root>/<target>, created on first use.
class SeedFolder {
 public:
  SeedFolder(const std::filesystem::path& root, std::string_view target);

  // A seed of the given kind: the kind byte, then `bytes`.
  void add(std::uint8_t kind, std::string_view name, std::string_view bytes) const;
  // A seed taken whole.
  void add(std::string_view name, std::string_view bytes) const;

 private:
  std::filesystem::path folder_;
};

// The corpus root a seed writer was given (its one argument); exits with a
// usage line otherwise.
std::filesystem::path corpusRoot(int argc, char** argv);

}  // namespace test_support::fuzz

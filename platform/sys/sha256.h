#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

// SHA-256 fed piece by piece, so that data can be hashed as it streams past
// (a download as it is written) instead of being read back afterwards.
namespace platform::sys {

class Sha256 {
 public:
  // Throws std::runtime_error when the crypto library offers no SHA-256.
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // Feeds the first `bytes` bytes of `file`. Returns false, with the hash in
  // an unspecified state, when the file cannot be read or holds fewer bytes.
  bool updateFromFile(const std::filesystem::path& file, std::int64_t bytes);
  // Starts again as if nothing had been fed.
  void reset();
  // The bytes fed since the start or the last reset.
  std::int64_t byteCount() const { return byteCount_; }
  // The digest of everything fed so far, 64 lower-case hexadecimal digits;
  // feeding may go on afterwards.
  std::string hexDigest() const;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  std::int64_t byteCount_ = 0;
};

}  // namespace platform::sys

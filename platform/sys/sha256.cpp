#include "platform/sys/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace platform::sys {

struct Sha256::Context {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(context); }
};

namespace {

// Reads up to `limit` bytes of `fd` in blocks and hands each to `consume`.
// Returns the bytes read, or -1 on a read error.
template <typename Consume>
std::int64_t readBlocks(int fd, std::int64_t limit, Consume&& consume) {
  std::vector<char> block(std::size_t{1} << 20);
  std::int64_t total = 0;
  while (total < limit) {
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(limit - total, static_cast<std::int64_t>(block.size())));
    const ssize_t got = ::read(fd, block.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    consume(std::string_view(block.data(), static_cast<std::size_t>(got)));
    total += got;
  }
  return total;
}

}  // namespace

Sha256::Sha256() : context_(std::make_unique<Context>()) { reset(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::reset() {
  if (!context_->context || EVP_DigestInit_ex(context_->context, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  byteCount_ = 0;
}

void Sha256::update(std::string_view bytes) {
  if (bytes.empty()) return;
  EVP_DigestUpdate(context_->context, bytes.data(), bytes.size());
  byteCount_ += static_cast<std::int64_t>(bytes.size());
}

bool Sha256::updateFromFile(const std::filesystem::path& file, std::int64_t bytes) {
  if (bytes <= 0) return bytes == 0;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::int64_t read = readBlocks(fd, bytes, [this](std::string_view block) { update(block); });
  ::close(fd);
  return read == bytes;
}

std::string Sha256::hexDigest() const {
  // The digest ends a context: take it from a copy, so feeding may go on.
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context_->context) != 1 ||
      EVP_DigestFinal_ex(copy.get(), bytes, &length) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace platform::sys

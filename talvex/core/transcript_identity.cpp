#include "talvex/core/transcript_identity.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace talvex::TranscriptIdentity {

std::string digest(const std::vector<TranscriptSegment>& segments) {
  // The lines are hashed as they are made: the same bytes as one joined
  // text, without holding a copy of a long transcript.
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  std::string line;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const TranscriptSegment& segment = segments[i];
    line.clear();
    if (i > 0) line += '\n';
    line += kestrelvox::formatDouble(segment.start);
    line += '|';
    line += kestrelvox::formatDouble(segment.end);
    line += '|';
    line += segment.track;
    line += '|';
    line += segment.text;
    EVP_DigestUpdate(context.get(), line.data(), line.size());
  }
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), bytes, &length);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace talvex::TranscriptIdentity

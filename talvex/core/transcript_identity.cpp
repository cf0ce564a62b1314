#include "talvex/core/transcript_identity.h"

#include "platform/sys/sha256.h"

namespace talvex::TranscriptIdentity {

std::string digest(const std::vector<TranscriptSegment>& segments) {
  // The lines are hashed as they are made: the same bytes as one joined
  // text, without holding a copy of a long transcript.
  platform::sys::Sha256 hash;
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
    hash.update(line);
  }
  return hash.hexDigest();
}

}  // namespace talvex::TranscriptIdentity

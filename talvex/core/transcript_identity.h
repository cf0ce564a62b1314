#pragma once

#include <string>
#include <vector>

#include "talvex/core/transcript_segment.h"

namespace talvex {

// Identity of a transcript: tells whether a text derived from it still
// matches it.
namespace TranscriptIdentity {

// SHA-256 of the segments' lines "start|end|track|text" joined by line feeds
// (no line feed after the last), in 64 lower-case hexadecimal digits. Times
// are written as the shortest text that reads back as the same double (0.0,
// 12.5, 1e-05); track and text go in unescaped. Only those four fields and
// the number and order of segments enter the digest. Pure; any thread.
std::string digest(const std::vector<TranscriptSegment>& segments);

}  // namespace TranscriptIdentity
}  // namespace talvex

#include "kestrelvox/asr/streaming/nemotron/nemotron_chunk_size.h"

namespace kestrelvox {

std::optional<NemotronChunkSize> NemotronChunkSize::fromRawValue(std::int64_t rawValue) {
  for (const NemotronChunkSize& size : allCases()) {
    if (size.rawValue() == rawValue) return size;
  }
  return std::nullopt;
}

const std::vector<NemotronChunkSize>& NemotronChunkSize::allCases() {
  static const std::vector<NemotronChunkSize> cases{ms2240, ms1120, ms560};
  return cases;
}

Repo NemotronChunkSize::repo() const {
  switch (kind_) {
    case Kind::ms2240: return Repo::nemotronStreaming2240;
    case Kind::ms1120: return Repo::nemotronStreaming1120;
    case Kind::ms560: return Repo::nemotronStreaming560;
  }
  return Repo::nemotronStreaming2240;
}

std::string NemotronChunkSize::subdirectory() const { return "nemotron_coreml_" + std::to_string(rawValue()) + "ms"; }

}  // namespace kestrelvox

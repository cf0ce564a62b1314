#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/diarizer/diarizer_types.h"
#include "kestrelvox/diarizer/offline/offline_diarization_types.h"
#include "kestrelvox/shared/base/app_logger.h"

// The per-window speaker embeddings handed out after clustering: as a JSON
// file and as ChunkEmbedding values of the result.
namespace kestrelvox {

// One record of the export file, encoded with these keys in this order.
struct ExportPayload {
  std::int64_t chunkIndex = 0;
  std::int64_t speakerIndex = 0;
  std::int64_t startFrame = 0;
  std::int64_t endFrame = 0;
  double startTime = 0;
  double endTime = 0;
  std::vector<float> embedding256;
  std::vector<double> rho128;
  std::int64_t cluster = -1;  // the assignment, -2 for none, -1 when the assignment list is short

  bool operator==(const ExportPayload&) const = default;
};

namespace EmbeddingExport {

// The records of `embeddings`, embedding i with cluster assignments[i], or -1
// past the end of `assignments`.
std::vector<ExportPayload> payloads(const std::vector<TimedEmbedding>& embeddings,
                                    const std::vector<std::int64_t>& assignments);

// Compact JSON: one array of objects. Throws std::invalid_argument for a
// value that is not finite, naming the field and the record's index.
std::string encode(const std::vector<ExportPayload>& records);
// Reads the array back; every key is required (nlohmann::json exceptions).
std::vector<ExportPayload> decode(std::string_view json);

// Writes the file atomically at `path` (relative to the current folder): an
// existing file is replaced, a missing folder is not created. Throws the
// encoder's std::invalid_argument (no file written) or the writer's
// std::filesystem::filesystem_error.
void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<std::int64_t>& assignments,
                      const std::string& path, const AppLogger& logger);

// One ChunkEmbedding per timed embedding, its speaker "S" + (assignment + 1);
// an empty list with a warning when the two lists differ in length.
std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                       const std::vector<std::int64_t>& assignments,
                                                       const AppLogger& logger);

}  // namespace EmbeddingExport

}  // namespace kestrelvox

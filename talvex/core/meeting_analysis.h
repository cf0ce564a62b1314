#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/shared/base/text_format.h"
#include "talvex/core/record_coding.h"
#include "talvex/core/transcript_segment.h"

// The records of a meeting analysis, stored inside "recording.json".
namespace talvex {

// A section of an analysis. A closed enumeration: its values are the static
// constants, in the order in which sections are filled and shown.
class AnalysisSection {
 public:
  enum class Kind : int { keyPoints, actions, painPoints, topics, decisions };

  constexpr explicit AnalysisSection(Kind kind = Kind::keyPoints) : kind_(kind) {}

  static const AnalysisSection keyPoints, actions, painPoints, topics, decisions;
  static const std::array<AnalysisSection, 5>& allCases();
  // Exactly one of the five raw values; nothing otherwise.
  static std::optional<AnalysisSection> fromRawValue(std::string_view rawValue);

  constexpr Kind kind() const { return kind_; }
  // "keyPoints", "actions", ...: the stored form, also the section's id.
  std::string_view rawValue() const;
  std::string_view id() const { return rawValue(); }
  // "Key points", "Action items", "Pain points", "Topics", "Decisions".
  std::string_view title() const;

  constexpr auto operator<=>(const AnalysisSection&) const = default;

 private:
  Kind kind_;
};

inline constexpr AnalysisSection AnalysisSection::keyPoints{Kind::keyPoints};
inline constexpr AnalysisSection AnalysisSection::actions{Kind::actions};
inline constexpr AnalysisSection AnalysisSection::painPoints{Kind::painPoints};
inline constexpr AnalysisSection AnalysisSection::topics{Kind::topics};
inline constexpr AnalysisSection AnalysisSection::decisions{Kind::decisions};

// What an analysis is asked to produce; by default a summary and key points.
struct AnalysisOptions {
  bool includeSummary = true;
  std::set<AnalysisSection> sections = {AnalysisSection::keyPoints};

  // Nothing asked for: no summary and no section.
  bool isEmpty() const { return !includeSummary && sections.empty(); }
  bool operator==(const AnalysisOptions&) const = default;
};

// One excerpt of a transcript segment placed in one section.
struct AnalysisEntry {
  kestrelvox::Uuid id = kestrelvox::Uuid::random();
  AnalysisSection section{};
  kestrelvox::Uuid segmentID{};  // the TranscriptSegment the excerpt comes from
  std::string text{};
  double start = 0;  // that segment's start, in seconds
  std::string track{};
  bool completed = false;  // the done mark of an action item

  bool operator==(const AnalysisEntry&) const = default;
};

// The result of one analysis, with the digest of the segments it was made
// from.
struct MeetingAnalysis {
  std::string sourceDigest{};
  Date createdAt = recordDateNow();
  AnalysisOptions options{};
  std::optional<std::string> summary{};
  std::vector<AnalysisEntry> entries{};  // in creation order

  // One fresh, not completed entry in `section` per index of `ids` that lies
  // within `sources`, taken once each, in the order of `ids`.
  static std::vector<AnalysisEntry> validatedEntries(const std::vector<std::int64_t>& ids, AnalysisSection section,
                                                     const std::vector<TranscriptSegment>& sources);

  // The analysis as plain text: "Summary" and the summary, then each section
  // of the options with its excerpts ("[x] "/"[ ] " before action items,
  // "• " before others) or "No matching excerpts found.", the blocks and
  // lines separated by blank lines.
  std::string text() const;

  bool operator==(const MeetingAnalysis&) const = default;
};

// Sections are stored as their raw value; an unknown value fails the record.
void to_json(nlohmann::json& json, const AnalysisSection& section);
void from_json(const nlohmann::json& json, AnalysisSection& section);
// Both keys required; "sections" is an array whose order carries no meaning.
void to_json(nlohmann::json& json, const AnalysisOptions& options);
void from_json(const nlohmann::json& json, AnalysisOptions& options);
// All seven keys required.
void to_json(nlohmann::json& json, const AnalysisEntry& entry);
void from_json(const nlohmann::json& json, AnalysisEntry& entry);
// "summary" optional, the other four keys required.
void to_json(nlohmann::json& json, const MeetingAnalysis& analysis);
void from_json(const nlohmann::json& json, MeetingAnalysis& analysis);

}  // namespace talvex

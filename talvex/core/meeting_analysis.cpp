#include "talvex/core/meeting_analysis.h"

#include "talvex/core/record_json.h"

namespace talvex {
namespace {

struct SectionNames {
  std::string_view rawValue;
  std::string_view title;
};

// In the order of AnalysisSection::Kind.
constexpr std::array<SectionNames, 5> kSectionNames = {{
    {"keyPoints", "Key points"},
    {"actions", "Action items"},
    {"painPoints", "Pain points"},
    {"topics", "Topics"},
    {"decisions", "Decisions"},
}};

}  // namespace

const std::array<AnalysisSection, 5>& AnalysisSection::allCases() {
  static constexpr std::array<AnalysisSection, 5> kAll = {keyPoints, actions, painPoints, topics, decisions};
  return kAll;
}

std::optional<AnalysisSection> AnalysisSection::fromRawValue(std::string_view rawValue) {
  for (const AnalysisSection section : allCases()) {
    if (section.rawValue() == rawValue) return section;
  }
  return std::nullopt;
}

std::string_view AnalysisSection::rawValue() const { return kSectionNames[static_cast<std::size_t>(kind_)].rawValue; }
std::string_view AnalysisSection::title() const { return kSectionNames[static_cast<std::size_t>(kind_)].title; }

void to_json(nlohmann::json& json, const AnalysisSection& section) { json = section.rawValue(); }

void from_json(const nlohmann::json& json, AnalysisSection& section) {
  std::string rawValue;
  recordjson::read(json, rawValue);
  const auto found = AnalysisSection::fromRawValue(rawValue);
  if (!found) throw RecordDecodingError("", "\"" + rawValue + "\" is not an analysis section");
  section = *found;
}

void to_json(nlohmann::json& json, const AnalysisOptions& options) {
  json = {{"includeSummary", options.includeSummary}, {"sections", options.sections}};
}

void from_json(const nlohmann::json& json, AnalysisOptions& options) {
  const recordjson::Reader reader(json);
  options.includeSummary = reader.required<bool>("includeSummary");
  options.sections = reader.required<std::set<AnalysisSection>>("sections");
}

void to_json(nlohmann::json& json, const AnalysisEntry& entry) {
  json = {{"id", recordjson::write(entry.id)},
          {"section", entry.section},
          {"segmentID", recordjson::write(entry.segmentID)},
          {"text", entry.text},
          {"start", entry.start},
          {"track", entry.track},
          {"completed", entry.completed}};
}

void from_json(const nlohmann::json& json, AnalysisEntry& entry) {
  const recordjson::Reader reader(json);
  entry.id = reader.required<kestrelvox::Uuid>("id");
  entry.section = reader.required<AnalysisSection>("section");
  entry.segmentID = reader.required<kestrelvox::Uuid>("segmentID");
  entry.text = reader.required<std::string>("text");
  entry.start = reader.required<double>("start");
  entry.track = reader.required<std::string>("track");
  entry.completed = reader.required<bool>("completed");
}

void to_json(nlohmann::json& json, const MeetingAnalysis& analysis) {
  json = {{"sourceDigest", analysis.sourceDigest},
          {"createdAt", recordjson::write(analysis.createdAt)},
          {"options", analysis.options},
          {"entries", analysis.entries}};
  if (analysis.summary) json["summary"] = *analysis.summary;
}

void from_json(const nlohmann::json& json, MeetingAnalysis& analysis) {
  const recordjson::Reader reader(json);
  analysis.sourceDigest = reader.required<std::string>("sourceDigest");
  analysis.createdAt = reader.required<Date>("createdAt");
  analysis.options = reader.required<AnalysisOptions>("options");
  analysis.summary = reader.optional<std::string>("summary");
  analysis.entries = reader.required<std::vector<AnalysisEntry>>("entries");
}

}  // namespace talvex

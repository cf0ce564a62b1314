#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrelvox/shared/base/text_format.h"
#include "talvex/core/record_coding.h"

// Reading and writing the members of persisted records. Every record's
// from_json/to_json uses these, so all of them follow one set of rules:
//
// - a required key that is missing, null or of the wrong JSON type fails the
//   whole record; an optional key that is missing or null is absent, present
//   with the wrong type it fails the record; keys not asked for are ignored;
// - a double accepts any finite JSON number; an integer only an integral
//   number within its range (2, -7, 3.0, 1e3); a boolean only true or false;
// - a UUID is text in either letter case; a date is a number of seconds since
//   2001-01-01 00:00:00 UTC.
//
// Only the records' source files include this header.
namespace talvex::recordjson {

using Json = nlohmann::json;

void read(const Json& value, std::string& out);
void read(const Json& value, double& out);
void read(const Json& value, std::int64_t& out);
void read(const Json& value, bool& out);
void read(const Json& value, kestrelvox::Uuid& out);
void read(const Json& value, Date& out);

// A record: its own from_json, found by argument-dependent lookup.
template <typename T>
requires requires(const Json& j, T& t) { from_json(j, t); }
void read(const Json& value, T& out) { from_json(value, out); }

// `path` prefixed with the key or index that leads to it.
std::string nestedPath(std::string_view step, const std::string& path);
// The JSON type of `value` in words, for error reasons.
std::string describe(const Json& value);
[[noreturn]] void fail(const char* expected, const Json& value);

template <typename T>
void read(const Json& value, std::vector<T>& out) {
  if (!value.is_array()) fail("an array", value);
  out.clear();
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    try {
      read(value[i], out.emplace_back());
    } catch (const RecordDecodingError& error) {
      throw RecordDecodingError(nestedPath("[" + std::to_string(i) + "]", error.path()), error.reason());
    }
  }
}

template <typename T>
void read(const Json& value, std::set<T>& out) {
  std::vector<T> items;
  read(value, items);
  out = std::set<T>(items.begin(), items.end());
}

template <typename T>
void read(const Json& value, std::map<std::string, T>& out) {
  if (!value.is_object()) fail("an object", value);
  out.clear();
  for (const auto& [key, member] : value.items()) {
    try {
      read(member, out[key]);
    } catch (const RecordDecodingError& error) {
      throw RecordDecodingError(nestedPath(key, error.path()), error.reason());
    }
  }
}

// The members of one record.
class Reader {
 public:
  // Throws RecordDecodingError unless `value` is a JSON object.
  explicit Reader(const Json& value);

  template <typename T>
  T required(const char* key) const {
    const auto found = object_.find(key);
    if (found == object_.end()) throw RecordDecodingError(key, "the key is missing");
    if (found->is_null()) throw RecordDecodingError(key, "the value is null");
    T out{};
    readMember(key, *found, out);
    return out;
  }

  template <typename T>
  std::optional<T> optional(const char* key) const {
    const auto found = object_.find(key);
    if (found == object_.end() || found->is_null()) return std::nullopt;
    T out{};
    readMember(key, *found, out);
    return out;
  }

 private:
  template <typename T>
  static void readMember(const char* key, const Json& value, T& out) {
    try {
      read(value, out);
    } catch (const RecordDecodingError& error) {
      throw RecordDecodingError(nestedPath(key, error.path()), error.reason());
    }
  }

  const Json& object_;
};

// Writing: UUIDs as upper-case text, dates as seconds since 2001.
inline Json write(const kestrelvox::Uuid& id) { return id.toString(); }
Json write(Date date);

// Parses a whole document; throws RecordDecodingError when it is not JSON.
Json parse(std::string_view text);
// The document as stored: every number checked to be finite (throws
// RecordEncodingError naming the first that is not), pretty printed with two
// spaces per level and keys sorted, invalid UTF-8 replaced by U+FFFD.
std::string dump(const Json& document);

}  // namespace talvex::recordjson

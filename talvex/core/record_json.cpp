#include "talvex/core/record_json.h"

#include <cmath>
#include <limits>

#include "platform/sys/json_text.h"

namespace talvex {

namespace {
std::string withPath(const std::string& path, const std::string& reason) {
  return path.empty() ? reason : "\"" + path + "\": " + reason;
}
}  // namespace

Date recordDateNow() {
  return kestrelvox::dateFromReferenceSeconds(kestrelvox::secondsSinceReferenceDate(std::chrono::system_clock::now()));
}

RecordDecodingError::RecordDecodingError(std::string path, std::string reason)
    : std::runtime_error("The record cannot be read: " + withPath(path, reason)),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

RecordEncodingError::RecordEncodingError(std::string path, std::string reason)
    : std::runtime_error("The record cannot be written: " + withPath(path, reason)), path_(std::move(path)) {}

namespace recordjson {

std::string nestedPath(std::string_view step, const std::string& path) {
  std::string joined(step);
  if (!path.empty()) {
    if (path.front() != '[') joined += '.';
    joined += path;
  }
  return joined;
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "text";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    default:
      return "an unsupported value";
  }
}

void fail(const char* expected, const Json& value) {
  throw RecordDecodingError("", std::string("expected ") + expected + ", found " + describe(value));
}

void read(const Json& value, std::string& out) {
  const auto* text = value.get_ptr<const Json::string_t*>();
  if (text == nullptr) fail("text", value);
  out = *text;
}

void read(const Json& value, double& out) {
  if (!value.is_number()) fail("a number", value);
  out = value.get<double>();
  // A literal beyond the double range (1e400) parses as infinity.
  if (!std::isfinite(out)) throw RecordDecodingError("", "the number is out of range");
}

void read(const Json& value, std::int64_t& out) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      out = value.get<std::int64_t>();
      return;
    case Json::value_t::number_unsigned: {
      const auto unsignedValue = value.get<std::uint64_t>();
      if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
      out = static_cast<std::int64_t>(unsignedValue);
      return;
    }
    case Json::value_t::number_float: {
      // Written as 3.0 or 1e3 by some encoders: integral values are integers.
      const double number = value.get<double>();
      constexpr double kLimit = 0x1p63;
      if (!(number >= -kLimit && number < kLimit) || std::trunc(number) != number) break;
      out = static_cast<std::int64_t>(number);
      return;
    }
    default:
      fail("an integer", value);
  }
  throw RecordDecodingError("", "the number " + platform::sys::dumpJson(value) + " is not a 64-bit integer");
}

void read(const Json& value, bool& out) {
  if (!value.is_boolean()) fail("a boolean", value);
  out = value.get<bool>();
}

void read(const Json& value, kestrelvox::Uuid& out) {
  const auto* text = value.get_ptr<const Json::string_t*>();
  if (text == nullptr) fail("a UUID", value);
  const auto id = kestrelvox::Uuid::parse(*text);
  if (!id) throw RecordDecodingError("", "\"" + *text + "\" is not a UUID");
  out = *id;
}

void read(const Json& value, Date& out) {
  double seconds = 0;
  read(value, seconds);
  out = kestrelvox::dateFromReferenceSeconds(seconds);
}

Reader::Reader(const Json& value) : object_(value) {
  if (!value.is_object()) fail("an object", value);
}

Json write(Date date) { return kestrelvox::secondsSinceReferenceDate(date); }

Json parse(std::string_view text) {
  try {
    return platform::sys::parseJson(text);
  } catch (const Json::exception& error) {
    throw RecordDecodingError("", std::string("the data is not valid JSON (") + error.what() + ")");
  }
}

namespace {

void checkFinite(const Json& value, const std::string& path) {
  switch (value.type()) {
    case Json::value_t::number_float:
      if (!std::isfinite(value.get<double>())) {
        throw RecordEncodingError(path,
                                  "the number " + kestrelvox::formatDouble(value.get<double>()) + " cannot be stored");
      }
      return;
    case Json::value_t::array:
      for (std::size_t i = 0; i < value.size(); ++i) {
        checkFinite(value[i], path + "[" + std::to_string(i) + "]");
      }
      return;
    case Json::value_t::object:
      for (const auto& [key, member] : value.items()) {
        checkFinite(member, path.empty() ? key : path + "." + key);
      }
      return;
    default:
      return;
  }
}

}  // namespace

std::string dump(const Json& document) {
  checkFinite(document, std::string());
  return platform::sys::dumpJson(document, 2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace recordjson
}  // namespace talvex

#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

// What every persisted record of the application shares: the date type and
// the two errors of encoding and decoding.
namespace talvex {

// A point in time. Stored as seconds since 2001-01-01 00:00:00 UTC.
using Date = std::chrono::system_clock::time_point;

// Now, at the precision a stored date keeps, so that a record made now
// equals itself after a round trip through its file.
Date recordDateNow();

// A stored record that cannot be read: `path` names the offending value
// ("segments[2].revision"; empty for the document itself), `reason` says what
// is wrong with it.
class RecordDecodingError : public std::runtime_error {
 public:
  RecordDecodingError(std::string path, std::string reason);
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

// A record that cannot be written: a number in it is NaN or infinite, which
// the format cannot hold. `path` names the value as above.
class RecordEncodingError : public std::runtime_error {
 public:
  RecordEncodingError(std::string path, std::string reason);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace talvex

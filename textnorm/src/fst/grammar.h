#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <string>

// A compiled weighted grammar: a transducer over UTF-8 bytes with tropical
// weights, loaded from a gzip member that holds a binary vector transducer
// file. The transducer library stays behind this type, so its headers reach
// only this folder's sources.
namespace textnorm::fst {

class Grammar {
 public:
  struct Impl;
  explicit Grammar(std::unique_ptr<Impl> impl);
  ~Grammar();
  Grammar(const Grammar&) = delete;
  Grammar& operator=(const Grammar&) = delete;

  const Impl& impl() const { return *impl_; }
  std::size_t numStates() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The outcome of reading one member: a grammar, or what was wrong with it.
struct ParsedGrammar {
  std::unique_ptr<Grammar> grammar;
  // Set when the member is not one valid gzip member.
  bool gzipError = false;
  std::string error;
};

// Reads a member without stopping the process: the checks of load_gz.
ParsedGrammar parse_gz(std::string_view member);

// Reads a member of the library's own grammar set. A corrupt member cannot be
// reported through the function interface, so it ends the process with a
// message on standard error.
std::unique_ptr<Grammar> load_gz(std::string_view member);

// The bytes of one gzip member, or none when they are not exactly one valid
// member.
std::optional<std::string> gunzip(std::string_view member, std::string* error = nullptr);

}  // namespace textnorm::fst

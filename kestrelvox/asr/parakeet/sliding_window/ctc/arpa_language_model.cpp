#include "kestrelvox/asr/parakeet/sliding_window/ctc/arpa_language_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/text_format.h"
#include "platform/sys/files.h"

namespace kestrelvox {
namespace {

const AppLogger& logger() {
  static const AppLogger instance("ARPALanguageModel");
  return instance;
}

// Hands out the file's lines (without their line feed) while reading it in
// fixed chunks; a line stays valid until the next call.
class ARPALineReader {
 public:
  static constexpr std::size_t chunkSize = 65536;

  ARPALineReader(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~ARPALineReader() { ::close(fd_); }  // an error of the close changes nothing for the reader
  ARPALineReader(const ARPALineReader&) = delete;
  ARPALineReader& operator=(const ARPALineReader&) = delete;

  std::optional<std::string_view> nextLine() {
    for (;;) {
      const char* data = buffer_.data();
      const void* feed = end_ > scanned_ ? std::memchr(data + scanned_, '\n', end_ - scanned_) : nullptr;
      if (feed != nullptr) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(feed) - data);
        const std::string_view line(data + start_, at - start_);
        start_ = scanned_ = at + 1;
        return line;
      }
      scanned_ = end_;
      if (eof_) {
        if (start_ == end_) return std::nullopt;
        const std::string_view line(data + start_, end_ - start_);
        start_ = scanned_ = end_;
        return line;
      }
      readChunk();
    }
  }

 private:
  void readChunk() {
    // Keep only the unfinished line, then append the next chunk after it.
    const std::size_t kept = end_ - start_;
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, kept);
      scanned_ -= start_;
      start_ = 0;
      end_ = kept;
    }
    if (buffer_.size() < end_ + chunkSize) buffer_.resize(end_ + chunkSize);
    ssize_t count = 0;
    do {
      count = ::read(fd_, buffer_.data() + end_, chunkSize);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
      throw platform::sys::fileError("cannot read", path_);
    }
    if (count == 0) eof_ = true;
    end_ += static_cast<std::size_t>(count);
  }

  int fd_;
  std::filesystem::path path_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;    // first byte not yet returned
  std::size_t scanned_ = 0;  // bytes before this hold no line feed
  std::size_t end_ = 0;      // bytes read
  bool eof_ = false;
};

// The code point of a well-formed sequence and its length.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {static_cast<char32_t>(((lead & 0x1F) << 6) | (byte(at + 1) & 0x3F)), 2};
  if (lead < 0xF0) {
    return {static_cast<char32_t>(((lead & 0x0F) << 12) | ((byte(at + 1) & 0x3F) << 6) | (byte(at + 2) & 0x3F)), 3};
  }
  return {static_cast<char32_t>(((lead & 0x07) << 18) | ((byte(at + 1) & 0x3F) << 12) | ((byte(at + 2) & 0x3F) << 6) |
                                (byte(at + 3) & 0x3F)),
          4};
}

// White space and line breaks: the control characters 9 to 13, U+0085 and the
// space, line and paragraph separators.
bool isWhiteSpaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `line` (well-formed UTF-8) without white space and line breaks at both ends.
std::string_view stripped(std::string_view line) {
  std::size_t begin = 0;
  while (begin < line.size()) {
    const auto [c, length] = decodeAt(line, begin);
    if (!isWhiteSpaceOrNewline(c)) break;
    begin += length;
  }
  std::size_t end = line.size();
  while (end > begin) {
    std::size_t lead = end - 1;
    while (lead > begin && (static_cast<unsigned char>(line[lead]) & 0xC0) == 0x80) --lead;
    if (!isWhiteSpaceOrNewline(decodeAt(line, lead).first)) break;
    end = lead;
  }
  return line.substr(begin, end - begin);
}

// The field that starts at or after `at` in a line split at runs of tabs and
// spaces, empty when there is none; `at` moves past it.
std::string_view nextField(std::string_view line, std::size_t& at) {
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  const std::size_t begin = at;
  while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
  return line.substr(begin, at - begin);
}

enum class Section { none, unigrams, bigrams, other };

}  // namespace

ARPAError::ARPAError(Kind kind, std::string path, const std::string& description)
    : std::runtime_error(description), kind_(kind), path_(std::move(path)) {}

ARPAError ARPAError::cannotOpen(std::string path) {
  const std::string description = "Cannot open ARPA file: " + path;
  return ARPAError(Kind::cannotOpen, std::move(path), description);
}

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ARPAError::cannotOpen(file.string());
  struct stat status {};
  if (::fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
    ::close(fd);
    throw ARPAError::cannotOpen(file.string());
  }
  ARPALineReader reader(fd, file);

  ARPALanguageModel model;
  Section section = Section::none;
  // Bigram sections list each first word's pairs together, so the inner
  // table of the previous line is usually the one needed.
  WordTable* lastTable = nullptr;
  std::string lastFirstWord;
  while (const auto raw = reader.nextLine()) {
    if (!isValidUtf8(*raw)) {
      // Skipped rather than taken for the end of the file, which would leave
      // a silently truncated model.
      logger().warning("Skipping malformed ARPA line: " + std::string(stripped(withReplacementCharacters(*raw))));
      continue;
    }
    const std::string_view line = stripped(*raw);
    if (line.empty() || line.starts_with("\\data\\")) continue;
    if (line == "\\end\\") break;
    if (line.front() == '\\') {
      section = line == "\\1-grams:" ? Section::unigrams : line == "\\2-grams:" ? Section::bigrams : Section::other;
      continue;
    }
    if (line.starts_with("ngram ")) continue;

    std::size_t at = 0;
    const auto logProb = parseFloat(nextField(line, at));
    if (!logProb) {
      logger().warning("Skipping malformed ARPA line: " + std::string(line));
      continue;
    }
    if (section == Section::unigrams) {
      const std::string_view word = nextField(line, at);
      if (word.empty()) continue;
      const std::string_view backoffField = nextField(line, at);
      const float backoff = backoffField.empty() ? 0.0f : parseFloat(backoffField).value_or(0.0f);
      model.unigrams.insert_or_assign(std::string(word), Entry{*logProb * log10ToNat, backoff * log10ToNat});
    } else if (section == Section::bigrams) {
      const std::string_view first = nextField(line, at);
      const std::string_view second = nextField(line, at);
      if (second.empty()) continue;
      const std::string_view backoffField = nextField(line, at);
      const float backoff = backoffField.empty() ? 0.0f : parseFloat(backoffField).value_or(0.0f);
      if (lastTable == nullptr || first != lastFirstWord) {
        auto found = model.bigrams.find(first);
        if (found == model.bigrams.end()) found = model.bigrams.emplace(std::string(first), WordTable{}).first;
        lastTable = &found->second;  // references to map values survive rehashing
        lastFirstWord.assign(first);
      }
      lastTable->insert_or_assign(std::string(second), Entry{*logProb * log10ToNat, backoff * log10ToNat});
    }
  }
  return model;
}

float ARPALanguageModel::score(std::string_view word, std::optional<std::string_view> prev) const {
  float backoff = 0;
  if (prev) {
    if (const auto first = bigrams.find(*prev); first != bigrams.end()) {
      if (const auto pair = first->second.find(word); pair != first->second.end()) return pair->second.logProb;
    }
    if (const auto previous = unigrams.find(*prev); previous != unigrams.end()) backoff = previous->second.backoff;
  }
  const auto entry = unigrams.find(word);
  return backoff + (entry != unigrams.end() ? entry->second.logProb : unkLogProb);
}

}  // namespace kestrelvox

#include "kestrelvox/asr/parakeet/sliding_window/ctc/arpa_language_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/text_format.h"
#include "platform/sys/files.h"

namespace kestrelvox {
namespace {

const AppLogger& logger() {
  static const AppLogger instance("ARPALanguageModel");
  return instance;
}

constexpr std::uint64_t ones = 0x0101010101010101ull;

// Eight bytes from `at`, the first in the lowest byte.
std::uint64_t load(const char* at) {
  std::uint64_t bytes = 0;
  std::memcpy(&bytes, at, sizeof bytes);
  if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap64(bytes);
  return bytes;
}

// Masks of the `count` (16 or 64) bytes from `at`, bit i for byte i: the
// bytes equal to `a` or `b`, and the bytes that are not ASCII. Lines are found
// and split through them rather than byte by byte.
#if defined(__SSE2__)
template <int count = 64>
std::uint64_t bytesEqual(const char* at, char a, char b) {
  const __m128i first = _mm_set1_epi8(a);
  const __m128i second = _mm_set1_epi8(b);
  std::uint64_t bits = 0;
  for (int i = 0; i < count; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i));
    const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, first), _mm_cmpeq_epi8(bytes, second)));
    bits |= std::uint64_t{static_cast<std::uint16_t>(hits)} << i;
  }
  return bits;
}

std::uint64_t nonAsciiBytes(const char* at) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 64; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i));
    bits |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(bytes))} << i;
  }
  return bits;
}
#else
// The high bits of eight bytes gathered into one byte.
std::uint64_t gatherHighBits(std::uint64_t bytes) { return (((bytes >> 7) & ones) * 0x0102040810204080ull) >> 56; }

template <int count = 64>
std::uint64_t bytesEqual(const char* at, char a, char b) {
  // The high bit of each zero byte, exactly.
  const auto zeroBytes = [](std::uint64_t x) { return ~(((x & (ones * 0x7F)) + ones * 0x7F) | x) & (ones * 0x80); };
  std::uint64_t bits = 0;
  for (int i = 0; i < count; i += 8) {
    const std::uint64_t bytes = load(at + i);
    const std::uint64_t hits = zeroBytes(bytes ^ (ones * static_cast<unsigned char>(a))) |
                               zeroBytes(bytes ^ (ones * static_cast<unsigned char>(b)));
    bits |= gatherHighBits(hits) << i;
  }
  return bits;
}

std::uint64_t nonAsciiBytes(const char* at) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 64; i += 8) bits |= gatherHighBits(load(at + i)) << i;
  return bits;
}
#endif

// The low `count` bits (count at most 64).
std::uint64_t lowBits(std::size_t count) { return count >= 64 ? ~std::uint64_t{0} : ~(~std::uint64_t{0} << count); }

// A line of the file without its line feed, and whether all its bytes are
// ASCII (which makes it valid UTF-8 and lets it be stripped byte by byte).
struct ARPALine {
  std::string_view bytes;
  bool ascii = true;
};

// Hands out the file's lines while reading it in fixed chunks; a line stays
// valid until the next call and is followed by at least `padding` readable
// bytes. Line feeds and non-ASCII bytes are found 64 bytes at a time through
// masks, so most lines need no UTF-8 decoding.
class ARPALineReader {
 public:
  static constexpr std::size_t chunkSize = 65536;
  static constexpr std::size_t padding = 64;

  ARPALineReader(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~ARPALineReader() { ::close(fd_); }  // an error of the close changes nothing for the reader
  ARPALineReader(const ARPALineReader&) = delete;
  ARPALineReader& operator=(const ARPALineReader&) = delete;

  // The next line, or false at the end of the file.
  bool nextLine(ARPALine& line) {
    for (;;) {
      if (scanned_ < blockEnd_) {
        const std::uint64_t ahead = ~std::uint64_t{0} << (scanned_ - block_);
        if (const std::uint64_t feeds = feeds_ & ahead; feeds != 0) {
          const auto feed = static_cast<std::size_t>(std::countr_zero(feeds));
          lineNonAscii_ = lineNonAscii_ || (nonAscii_ & ahead & lowBits(feed)) != 0;
          take(block_ + feed, 1, line);
          return true;
        }
        lineNonAscii_ = lineNonAscii_ || (nonAscii_ & ahead) != 0;
        scanned_ = blockEnd_;
      }
      if (scanned_ == end_) {
        if (eof_) {
          if (start_ == end_) return false;
          take(end_, 0, line);
          return true;
        }
        readChunk();
      }
      look(scanned_);
    }
  }

 private:
  // The line from start_ to `lineEnd`, followed by `separator` bytes.
  void take(std::size_t lineEnd, std::size_t separator, ARPALine& line) {
    line.bytes = std::string_view(buffer_.data() + start_, lineEnd - start_);
    line.ascii = !lineNonAscii_;
    start_ = scanned_ = lineEnd + separator;
    lineNonAscii_ = false;
  }

  // Masks of the bytes read from `block` on, at most 64 of them.
  void look(std::size_t block) {
    block_ = block;
    blockEnd_ = std::min(block + 64, end_);
    const std::uint64_t valid = lowBits(blockEnd_ - block_);
    feeds_ = bytesEqual(buffer_.data() + block, '\n', '\n') & valid;
    nonAscii_ = nonAsciiBytes(buffer_.data() + block) & valid;
  }

  void readChunk() {
    // Keep only the unfinished line, then append the next chunk after it.
    const std::size_t kept = end_ - start_;
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, kept);
      scanned_ -= start_;
      start_ = 0;
      end_ = kept;
    }
    if (buffer_.size() < end_ + chunkSize + padding) buffer_.resize(end_ + chunkSize + padding);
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
  std::size_t start_ = 0;     // first byte not yet returned
  std::size_t scanned_ = 0;   // bytes from start_ to this hold no line feed
  std::size_t end_ = 0;       // bytes read
  std::size_t block_ = 0;     // the masks are of the bytes from here
  std::size_t blockEnd_ = 0;  // to here
  std::uint64_t feeds_ = 0;
  std::uint64_t nonAscii_ = 0;
  bool lineNonAscii_ = false;  // a non-ASCII byte from start_ to scanned_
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

bool isAsciiWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `stripped` for a line of ASCII characters only.
std::string_view strippedAscii(std::string_view line) {
  if (!line.empty() && line.front() > ' ' && line.back() > ' ') return line;  // white space is at most ' '
  while (!line.empty() && isAsciiWhiteSpace(line.front())) line.remove_prefix(1);
  while (!line.empty() && isAsciiWhiteSpace(line.back())) line.remove_suffix(1);
  return line;
}

// Bits set in each byte that is no ASCII digit. A digit is 0x30 to 0x39: high
// nibble 3, and still 3 after adding 6. (A byte of 0xFA or more carries into
// the next one, which may then look like no digit either; it is none itself.)
std::uint64_t nonDigits(std::uint64_t bytes) {
  return ((bytes & (ones * 0xF0)) ^ (ones * 0x30)) | (((bytes + ones * 0x06) & (ones * 0xF0)) ^ (ones * 0x30));
}

// The value of the first `count` (1 to 8) bytes of `bytes`, all digits.
std::uint64_t digitsValue(std::uint64_t bytes, int count) {
  bytes <<= 8 * (8 - count);  // leading zeros in place of the bytes after the digits
  bytes = ((bytes & (ones * 0x0F)) * 2561) >> 8;
  bytes = ((bytes & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
  return ((bytes & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
}

// Reads the decimals that fill ARPA files ("-1.234567", "-99"): an
// optional "-", then at most eight digits with at most one point between
// them. For a significand m of at most 2^24 and k of at most 8 fraction
// digits, m times 10^-k in double precision lands within 2^-52 of m / 10^k,
// closer than m / 10^k ever comes to a point halfway between two floats
// (2^-51.5 of it, or 0), so rounding it to float gives the correctly rounded
// float that parseFloat gives, without a division. False for anything else,
// which takes the general way.
[[gnu::always_inline]] inline bool plainDecimal(std::string_view field, bool wantValue, float& value) {
  static constexpr double inversePowersOfTen[] = {1e0, 1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8};
  if (field.empty()) return false;
  const bool negative = field.front() == '-';
  const char* const digits = field.data() + (negative ? 1 : 0);
  const std::size_t length = field.size() - (negative ? 1 : 0);
  if (length - 1 >= 9) return false;  // 1 to 9 bytes
  const std::uint64_t bytes = load(digits);
  const std::uint64_t others = nonDigits(bytes) & lowBits(8 * std::min<std::size_t>(length, 8));
  std::uint64_t significandDigits = bytes;
  std::size_t count = length;
  std::size_t fraction = 0;
  if (others != 0) {
    // One point, with digits on both sides; the digits after it move down
    // over it.
    const auto point = static_cast<std::size_t>(std::countr_zero(others)) / 8;
    if (point == 0 || point + 1 >= length || ((bytes >> (8 * point)) & 0xFF) != '.' ||
        (others & ~(std::uint64_t{0xFF} << (8 * point))) != 0) {
      return false;
    }
    const std::uint64_t before = lowBits(8 * point);
    significandDigits = (bytes & before) | ((bytes >> 8) & ~before);
    count = length - 1;
    fraction = count - point;
    if (length == 9) {
      const auto last = static_cast<unsigned char>(digits[8]);
      if (static_cast<unsigned>(last - '0') > 9u) return false;
      significandDigits |= std::uint64_t{last} << 56;
    }
  } else if (length == 9) {
    return false;  // nine digits
  }
  if (!wantValue) return true;
  const std::uint64_t significand = digitsValue(significandDigits, static_cast<int>(count));
  if (significand > (std::uint64_t{1} << 24)) return false;
  value = static_cast<float>(static_cast<double>(significand) * inversePowersOfTen[fraction]);
  if (negative) value = -value;
  return true;
}

// Whether the first field of an entry line (a stripped line starts with it)
// is a number, as readNumber would tell: all the lines of the sections read
// past need. Most first fields end within 16 bytes.
bool firstFieldIsNumber(std::string_view line) {
  std::size_t end = line.size();
  if (const std::uint64_t separators = bytesEqual<16>(line.data(), ' ', '\t') & lowBits(std::min<std::size_t>(end, 16));
      separators != 0) {
    end = static_cast<std::size_t>(std::countr_zero(separators));
  } else if (end > 16) {
    end = std::min(line.find_first_of(" \t"), end);
  }
  const std::string_view field = line.substr(0, end);
  float value = 0;
  return plainDecimal(field, false, value) || parseFloat(field).has_value();
}

// parseFloat for the fields plainDecimal leaves.
[[gnu::noinline]] bool readOtherNumber(std::string_view field, float& value) {
  const auto parsed = parseFloat(field);
  if (parsed) value = *parsed;
  return parsed.has_value();
}

// Reads `field` as a number by parseFloat's rules into `value`; false when it
// is no number. (No std::optional here: returned through the stack, its flag
// and value cost a stalled reload on every line.)
[[gnu::always_inline]] inline bool readNumber(std::string_view field, float& value) {
  return plainDecimal(field, true, value) || readOtherNumber(field, value);
}

// ARPAWordHash::of(field), for a field followed by readable padding.
std::uint32_t fieldHash(std::string_view field) {
  ARPAWordHash hash;
  std::size_t at = 0;
  for (; at + 8 <= field.size(); at += 8) hash.add(load(field.data() + at));
  if (at < field.size()) hash.add(load(field.data() + at) & lowBits(8 * (field.size() - at)));
  return hash.finish(field.size());
}

// The first `wanted` fields of an entry line (runs of tabs and spaces
// separate them) into `fields`; returns how many there are, at most `wanted`.
// The line must be followed by at least 64 readable bytes (whatever they
// hold): it is looked at 64 bytes at a time through masks of its separators,
// in which each run of other bytes is a field.
std::size_t splitFields(std::string_view line, std::string_view* fields, std::size_t wanted) {
  if (line.size() <= 64) {
    // Most lines: a single tab or space between fields, no more of them
    // than there are fields wanted. (A stripped line starts and ends with a
    // field.)
    std::uint64_t separators = bytesEqual(line.data(), ' ', '\t') & lowBits(line.size());
    if ((separators & (separators >> 1)) == 0) {
      std::size_t count = 0;
      std::size_t begin = 0;
      for (; separators != 0 && count + 1 < wanted; separators &= separators - 1) {
        const auto end = static_cast<std::size_t>(std::countr_zero(separators));
        fields[count++] = std::string_view(line.data() + begin, end - begin);
        begin = end + 1;
      }
      if (separators == 0) {
        fields[count++] = std::string_view(line.data() + begin, line.size() - begin);
        return count;
      }
    }
  }
  std::size_t count = 0;
  bool open = false;  // the last field reaches the end of the window before
  for (std::size_t window = 0; window < line.size() && (count < wanted || open); window += 64) {
    const std::uint64_t others = ~bytesEqual(line.data() + window, ' ', '\t') & lowBits(line.size() - window);
    std::uint64_t starts = others & ~(others << 1);
    std::uint64_t lasts = others & ~(others >> 1);
    if (open) {
      open = false;
      if ((others & 1) != 0) {
        const auto last = static_cast<std::size_t>(std::countr_zero(lasts));
        fields[count - 1] = std::string_view(fields[count - 1].data(), fields[count - 1].size() + last + 1);
        open = last == 63;
        starts &= starts - 1;
        lasts &= lasts - 1;
      }
    }
    for (; starts != 0 && count < wanted; starts &= starts - 1, lasts &= lasts - 1) {
      const auto begin = static_cast<std::size_t>(std::countr_zero(starts));
      const auto last = static_cast<std::size_t>(std::countr_zero(lasts));
      fields[count++] = std::string_view(line.data() + window + begin, last + 1 - begin);
      open = last == 63;
    }
  }
  return count;
}

// A word kept to be compared with the fields of the next lines, eight bytes
// at a time (a field is followed by readable padding, see splitFields).
class RecentWord {
 public:
  bool is(std::string_view field) const {
    if (!valid_ || field.size() != size_) return false;
    if (size_ > sizeof block_) return field == std::string_view(long_);
    for (std::size_t at = 0; at < size_; at += 8) {
      const std::uint64_t difference = load(field.data() + at) ^ load(block_ + at);
      if ((difference & lowBits(8 * std::min<std::size_t>(size_ - at, 8))) != 0) return false;
    }
    return true;
  }

  void set(std::string_view word) {
    valid_ = true;
    size_ = word.size();
    if (size_ > sizeof block_) {
      long_.assign(word);
    } else {
      std::memcpy(block_, word.data(), size_);
    }
  }

 private:
  bool valid_ = false;
  std::size_t size_ = 0;
  char block_[64] = {};
  std::string long_;
};

// The count of an "ngram N=count" header line ("ngram  1=  20"), or nothing.
std::optional<std::pair<int, std::uint64_t>> headerCount(std::string_view line) {
  std::size_t at = 5;  // after "ngram"
  const auto skipBlanks = [&] {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  };
  const auto number = [&]() -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(line.data() + at, line.data() + line.size(), value);
    if (error != std::errc()) return std::nullopt;
    at = static_cast<std::size_t>(end - line.data());
    return value;
  };
  skipBlanks();
  const auto order = number();
  skipBlanks();
  if (!order || at >= line.size() || line[at] != '=') return std::nullopt;
  ++at;
  skipBlanks();
  const auto count = number();
  if (!count || at != line.size() || *order > 2) return std::nullopt;
  return std::pair{static_cast<int>(*order), *count};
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
  // The header's counts size the tables, but only as far as the file could
  // hold that many entries ("0 a\n", "0 a b\n"), so a wrong header costs
  // nothing and a lying one cannot reserve more memory than the file is worth.
  const auto fileSize = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));

  ARPALanguageModel model;
  Section section = Section::none;
  // Bigram sections list each first word's pairs together, so the row of the
  // previous line is usually the one needed.
  std::uint32_t lastRow = 0;
  RecentWord lastFirstWord;
  ARPALine raw;
  while (reader.nextLine(raw)) {
    std::string_view line;
    if (raw.ascii) {
      line = strippedAscii(raw.bytes);
    } else if (isValidUtf8(raw.bytes)) {
      line = stripped(raw.bytes);
    } else {
      // Skipped rather than taken for the end of the file, which would leave
      // a silently truncated model.
      logger().warning("Skipping malformed ARPA line: " + std::string(stripped(withReplacementCharacters(raw.bytes))));
      continue;
    }
    if (line.empty()) continue;
    if (line.front() == '\\') {
      if (line.starts_with("\\data\\")) continue;
      if (line == "\\end\\") break;
      section = line == "\\1-grams:" ? Section::unigrams : line == "\\2-grams:" ? Section::bigrams : Section::other;
      if (section == Section::bigrams && model.bigrams.empty()) model.bigrams.numberWordsAs(model.unigrams);
      continue;
    }
    if (line.starts_with("ngram ")) {
      if (const auto count = headerCount(line); count && count->first == 1) {
        model.unigrams.reserve(static_cast<std::size_t>(std::min(count->second, fileSize / 4)));
      } else if (count && count->first == 2) {
        model.bigrams.reserve(static_cast<std::size_t>(std::min(count->second, fileSize / 6)));
      }
      continue;
    }

    if (section != Section::unigrams && section != Section::bigrams) {
      if (!firstFieldIsNumber(line)) logger().warning("Skipping malformed ARPA line: " + std::string(line));
      continue;
    }
    std::string_view fields[4];
    const std::size_t count = splitFields(line, fields, section == Section::unigrams ? 3 : 4);
    float logProb = 0;
    if (!readNumber(fields[0], logProb)) {
      logger().warning("Skipping malformed ARPA line: " + std::string(line));
      continue;
    }
    float backoff = 0;
    if (section == Section::unigrams) {
      if (count < 2) continue;
      if (count < 3 || !readNumber(fields[2], backoff)) backoff = 0;  // absent or no number
      model.unigrams.insert_or_assign(fields[1], Entry{logProb * log10ToNat, backoff * log10ToNat});
    } else {
      if (count < 3) continue;
      // The second word's slot is fetched while the rest of the line is read.
      const std::uint32_t secondHash = fieldHash(fields[2]);
      model.bigrams.words_.prefetch(secondHash);
      if (count < 4 || !readNumber(fields[3], backoff)) backoff = 0;
      if (!lastFirstWord.is(fields[1])) {
        lastRow = model.bigrams.rowFor(fields[1]);
        lastFirstWord.set(fields[1]);
      }
      const Entry entry{logProb * log10ToNat, backoff * log10ToNat};
      model.bigrams.assign(lastRow, fields[2], secondHash, &entry);
    }
  }
  model.bigrams.trimTail();
  return model;
}

float ARPALanguageModel::score(std::string_view word, std::optional<std::string_view> prev) const {
  float backoff = 0;
  if (prev) {
    if (const Entry* pair = bigrams.find(*prev, word)) return pair->logProb;
    if (const auto previous = unigrams.find(*prev); previous != unigrams.end()) backoff = previous->second.backoff;
  }
  const auto entry = unigrams.find(word);
  return backoff + (entry != unigrams.end() ? entry->second.logProb : unkLogProb);
}

}  // namespace kestrelvox

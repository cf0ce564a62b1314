#include "textnorm/src/fst/grammar.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <limits>
#include <mutex>
#include <streambuf>

#include <fst/fst.h>
#include <fst/properties.h>
#include <fst/util.h>

#include "textnorm/src/fst/fst_grammar.h"

namespace textnorm::fst {

namespace {

constexpr std::uint32_t kFstMagic = 0x7eb2fdd6;
constexpr std::int32_t kSymbolTableMagic = 2125658996;
constexpr std::int32_t kAllowedFlags = 1 | 2 | 4;
constexpr std::size_t kArcBytes = 16;

// Reads little-endian fields from the decompressed file, never past its end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  template <class T>
  bool read(T& value) {
    if (bytes_.size() - pos_ < sizeof(T)) return false;
    std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  bool readString(std::string_view& value) {
    std::int32_t length = 0;
    if (!read(length) || length < 0 || bytes_.size() - pos_ < static_cast<std::size_t>(length)) return false;
    value = bytes_.substr(pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return true;
  }
  bool skip(std::size_t count) {
    if (bytes_.size() - pos_ < count) return false;
    pos_ += count;
    return true;
  }
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

bool skipSymbolTable(Reader& reader, std::string& error) {
  std::int32_t magic = 0;
  std::string_view name;
  std::int64_t availableKey = 0;
  std::int64_t size = 0;
  if (!reader.read(magic) || magic != kSymbolTableMagic || !reader.readString(name) || !reader.read(availableKey) ||
      !reader.read(size) || size < 0) {
    error = "bad symbol table header";
    return false;
  }
  for (std::int64_t i = 0; i < size; ++i) {
    std::string_view symbol;
    std::int64_t key = 0;
    if (!reader.readString(symbol) || !reader.read(key)) {
      error = "symbol table cut short";
      return false;
    }
  }
  return true;
}

// Checks the whole file before the transducer library reads it: the library
// trusts the counts it reads (it reserves that many states and arcs) and the
// arcs' target states, so a damaged file would fail inside it.
bool checkTransducerFile(std::string_view bytes, std::string& error) {
  Reader reader(bytes);
  std::uint32_t magic = 0;
  if (!reader.read(magic) || magic != kFstMagic) {
    error = "bad magic number";
    return false;
  }
  std::string_view type;
  if (!reader.readString(type) || type != "vector") {
    error = "transducer type is not \"vector\"";
    return false;
  }
  std::string_view arcType;
  if (!reader.readString(arcType) || arcType != "standard") {
    error = "arc type is not \"standard\"";
    return false;
  }
  std::int32_t version = 0;
  std::int32_t flags = 0;
  if (!reader.read(version) || version < 2) {
    error = "version below 2";
    return false;
  }
  if (!reader.read(flags) || (flags & ~kAllowedFlags) != 0) {
    error = "unknown header flags";
    return false;
  }
  std::uint64_t properties = 0;
  std::int64_t start = 0;
  std::int64_t numStates = 0;
  std::int64_t numArcs = 0;
  if (!reader.read(properties) || !reader.read(start) || !reader.read(numStates) || !reader.read(numArcs)) {
    error = "header cut short";
    return false;
  }
  if (numStates < 0 || numStates > std::numeric_limits<std::int32_t>::max()) {
    error = "bad state count";
    return false;
  }
  if (start < -1 || start >= numStates) {
    error = "start state out of range";
    return false;
  }
  if ((flags & 1) != 0 && !skipSymbolTable(reader, error)) return false;
  if ((flags & 2) != 0 && !skipSymbolTable(reader, error)) return false;
  for (std::int64_t state = 0; state < numStates; ++state) {
    float finalWeight = 0;
    std::int64_t arcs = 0;
    if (!reader.read(finalWeight) || !reader.read(arcs)) {
      error = "state records cut short";
      return false;
    }
    if (arcs < 0 || static_cast<std::uint64_t>(arcs) > reader.remaining() / kArcBytes) {
      error = "arcs cut short";
      return false;
    }
    for (std::int64_t a = 0; a < arcs; ++a) {
      std::int32_t ilabel = 0;
      std::int32_t olabel = 0;
      float weight = 0;
      std::int32_t next = 0;
      reader.read(ilabel);
      reader.read(olabel);
      reader.read(weight);
      reader.read(next);
      if (ilabel < 0 || olabel < 0 || next < 0 || next >= numStates) {
        error = "arc label or target out of range";
        return false;
      }
    }
  }
  return true;
}

// An input stream over bytes that stay where they are.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string& bytes) { setg(bytes.data(), bytes.data(), bytes.data() + bytes.size()); }
};

}  // namespace

Grammar::Grammar(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Grammar::~Grammar() = default;
std::size_t Grammar::numStates() const { return static_cast<std::size_t>(impl_->fst.NumStates()); }

void configureTransducerLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { FLAGS_fst_error_fatal = false; });
}

std::unique_ptr<Grammar> makeGrammar(VectorFst fst) {
  configureTransducerLibrary();
  // Property bits from a file are the writer's claims; they are computed
  // afresh here, once, so that concurrent first applications never compute
  // them on the shared grammar.
  fst.SetProperties(0, ::fst::kFstProperties & ~(::fst::kExpanded | ::fst::kMutable | ::fst::kError));
  fst.Properties(::fst::kFstProperties, true);
  auto impl = std::make_unique<Grammar::Impl>();
  impl->fst = std::move(fst);
  return std::make_unique<Grammar>(std::move(impl));
}

std::optional<std::string> gunzip(std::string_view member, std::string* error) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
    if (error) *error = "decoder could not start";
    return std::nullopt;
  }
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  std::size_t fed = 0;
  int status = Z_OK;
  unsigned char chunk[1 << 16];
  while (status == Z_OK) {
    if (stream.avail_in == 0) {
      const std::size_t take = std::min<std::size_t>(member.size() - fed, std::numeric_limits<uInt>::max());
      if (take == 0) break;
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data() + fed));
      stream.avail_in = static_cast<uInt>(take);
      fed += take;
    }
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - stream.avail_out);
    if (status == Z_BUF_ERROR && stream.avail_in == 0 && fed < member.size()) status = Z_OK;
  }
  const bool trailing = stream.avail_in != 0 || fed != member.size();
  const char* message = stream.msg;
  inflateEnd(&stream);
  if (status != Z_STREAM_END) {
    if (error) *error = message != nullptr ? message : "the member is cut short";
    return std::nullopt;
  }
  if (trailing) {
    if (error) *error = "bytes follow the member";
    return std::nullopt;
  }
  return out;
}

ParsedGrammar parse_gz(std::string_view member) {
  ParsedGrammar result;
  auto bytes = gunzip(member, &result.error);
  if (!bytes) {
    result.gzipError = true;
    return result;
  }
  if (!checkTransducerFile(*bytes, result.error)) return result;
  configureTransducerLibrary();
  std::unique_ptr<VectorFst> fst;
  {
    ViewBuffer buffer(*bytes);
    std::istream stream(&buffer);
    fst.reset(VectorFst::Read(stream, ::fst::FstReadOptions("embedded grammar")));
  }
  std::string().swap(*bytes);
  if (!fst || fst->Properties(::fst::kError, false) != 0) {
    result.error = "the transducer reader refused the file";
    return result;
  }
  result.grammar = makeGrammar(std::move(*fst));
  return result;
}

std::unique_ptr<Grammar> load_gz(std::string_view member) {
  ParsedGrammar parsed = parse_gz(member);
  if (parsed.grammar) return std::move(parsed.grammar);
  std::fprintf(stderr, "%s: %s\n",
               parsed.gzipError ? "bundled grammar is valid gzip" : "bundled grammar is valid OpenFST binary",
               parsed.error.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace textnorm::fst

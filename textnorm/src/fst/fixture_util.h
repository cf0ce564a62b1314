#pragma once

// Test helpers of this folder: reading the compiled test grammars and
// compressing patched copies.

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string_view>
#include <stdexcept>
#include <string>

namespace textnorm::fst::testing {

inline std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(KV_FST_FIXTURES) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing test grammar " + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string gzip(const std::string& bytes) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

inline std::string_view bytesOf(const std::string& s) { return s; }

}  // namespace textnorm::fst::testing

#include "test_support/lux_tts/g2p_files.h"

#include <zlib.h>

#include <stdexcept>

#include "test_support/base/text_file.h"

namespace test_support::lux_tts {

std::string deflateRaw(std::string_view text) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

G2pFiles writeG2pFiles(const std::filesystem::path& folder, std::string_view lexiconText, std::string_view auxJson) {
  G2pFiles files{folder / "lexicon.tsv.zz", folder / "aux.json"};
  writeTextFile(files.lexicon, deflateRaw(lexiconText));
  writeTextFile(files.aux, auxJson);
  return files;
}

std::string auxJson(std::string_view phrases, std::string_view homographs, std::string_view flagSets,
                    std::string_view letters) {
  return "{\"phrases\": " + std::string(phrases) + ", \"homographs\": " + std::string(homographs) +
         ", \"flag_sets\": " + std::string(flagSets) + ", \"letters\": " + std::string(letters) + "}";
}

}  // namespace test_support::lux_tts

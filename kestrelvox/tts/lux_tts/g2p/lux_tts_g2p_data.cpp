#include <zlib.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "kestrelvox/shared/base/json_values.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/tts/lux_tts/g2p/lux_tts_g2p.h"
#include "kestrelvox/tts/lux_tts/lux_tts_data_lines.h"
#include "kestrelvox/tts/lux_tts/lux_tts_error.h"
#include "platform/sys/files.h"
#include "platform/sys/json_text.h"
#include "platform/sys/resources.h"

namespace kestrelvox {

namespace {

using Json = nlohmann::json;

// The raw DEFLATE stream (no zlib header or checksum) in `compressed`.
std::string inflateRaw(const std::string& compressed) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) throw LuxTtsError::tokenizerFailed("cannot decompress lexicon: no memory");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  out.reserve(compressed.size() * 4);
  char buffer[1 << 16];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (status == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  const std::string message = status == Z_STREAM_END ? std::string()
                              : stream.msg != nullptr ? std::string(stream.msg)
                              : status == Z_BUF_ERROR || status == Z_OK ? std::string("the data ends early")
                                                                         : std::string(zError(status));
  inflateEnd(&stream);
  if (status != Z_STREAM_END) throw LuxTtsError::tokenizerFailed("cannot decompress lexicon: " + message);
  return out;
}

std::optional<std::string> field(const std::vector<std::string_view>& fields, std::size_t column) {
  if (column >= fields.size() || fields[column].empty()) return std::nullopt;
  return std::string(fields[column]);
}

[[noreturn]] void malformedAux() { throw LuxTtsError::tokenizerFailed("malformed G2P aux JSON"); }

std::unordered_set<std::string> wordSet(const Json& flagSets, const char* name) {
  std::unordered_set<std::string> words;
  const auto found = flagSets.find(name);
  if (found == flagSets.end()) return words;
  if (!found->is_array()) malformedAux();
  for (const Json& word : *found) words.insert(json_values::asString(word, name));
  return words;
}

std::optional<std::string> optionalString(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

LuxTtsG2p::LuxTtsG2p()
    : LuxTtsG2p([] {
        const auto lexicon = platform::sys::resourcePath("luxtts_en_us_lexicon.tsv", "zz");
        const auto aux = platform::sys::resourcePath("luxtts_en_us_g2p_aux", "json");
        if (!lexicon || !aux) throw LuxTtsError::tokenizerFailed("bundled G2P resources missing");
        return std::make_pair(*lexicon, *aux);
      }()) {}

LuxTtsG2p::LuxTtsG2p(std::pair<std::filesystem::path, std::filesystem::path> files)
    : LuxTtsG2p(files.first, files.second) {}

LuxTtsG2p::LuxTtsG2p(const std::filesystem::path& lexiconFile, const std::filesystem::path& auxFile) {
  const std::string text = inflateRaw(platform::sys::readFile(lexiconFile));
  if (!isValidUtf8(text)) throw LuxTtsError::tokenizerFailed("lexicon is not UTF-8");
  entries_.reserve(140000);
  std::vector<std::string_view> fields;
  for (const std::string_view line : luxTtsDataLines(text)) {
    fields.clear();
    for (std::size_t start = 0;;) {
      const std::size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (fields.size() < 2) continue;
    entries_.insert_or_assign(std::string(fields[0]), Row{std::string(fields[1]), field(fields, 2), field(fields, 3),
                                                          field(fields, 4), field(fields, 5), field(fields, 6),
                                                          field(fields, 7)});
  }

  const Json aux = platform::sys::parseJson(platform::sys::readFile(auxFile));
  try {
    if (!aux.is_object()) malformedAux();
    const Json& phrases = json_values::field(aux, "phrases");
    const Json& homographs = json_values::field(aux, "homographs");
    const Json& flagSets = json_values::field(aux, "flag_sets");
    const Json& letters = json_values::field(aux, "letters");
    if (!phrases.is_object() || !homographs.is_object() || !flagSets.is_object() || !letters.is_object()) {
      malformedAux();
    }
    for (const auto& [key, value] : phrases.items()) {
      if (!value.is_object()) malformedAux();
      PhraseEntry entry{optionalString(value, "mid"),   optionalString(value, "midcap"),
                        optionalString(value, "final"), optionalString(value, "vowel"),
                        optionalString(value, "start"), optionalString(value, "startcap"),
                        optionalString(value, "r"),     false};
      if (const auto flags = value.find("flags"); flags != value.end() && flags->is_array()) {
        for (const Json& flag : *flags) entry.atEndOnly = entry.atEndOnly || (flag.is_string() && flag == "$atend");
      }
      std::size_t words = 0;
      for (std::size_t start = 0; start <= key.size();) {
        std::size_t space = key.find(' ', start);
        if (space == std::string::npos) space = key.size();
        if (space > start) ++words;
        start = space + 1;
      }
      maxPhraseLength_ = std::max(maxPhraseLength_, words);
      phrases_.insert_or_assign(key, std::move(entry));
    }
    for (const auto& [word, contexts] : homographs.items()) {
      if (!contexts.is_object()) malformedAux();
      auto& readings = homographs_[word];
      for (const auto& [context, pronunciation] : contexts.items()) {
        readings[context] = json_values::asString(pronunciation, context);
      }
    }
    for (const auto& [name, value] : flagSets.items()) {
      if (!value.is_array()) malformedAux();
      for (const Json& word : value) {
        if (!word.is_string()) malformedAux();
      }
    }
    verbf_ = wordSet(flagSets, "verbf");
    verbsf_ = wordSet(flagSets, "verbsf");
    nounf_ = wordSet(flagSets, "nounf");
    pastf_ = wordSet(flagSets, "pastf");
    verbextend_ = wordSet(flagSets, "verbextend");
    pauseWords_ = wordSet(flagSets, "pause");
    pauseWords_.merge(wordSet(flagSets, "brk"));
    allcapsWords_ = wordSet(flagSets, "allcaps");
    for (const std::string& abbreviation : wordSet(flagSets, "abbrev")) allcapsWords_.erase(abbreviation);
    for (const auto& [letter, name] : letters.items()) letters_[letter] = json_values::asString(name, letter);
  } catch (const nlohmann::json::exception&) {
    malformedAux();
  }
}

}  // namespace kestrelvox

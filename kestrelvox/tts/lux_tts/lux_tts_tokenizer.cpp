#include "kestrelvox/tts/lux_tts/lux_tts_tokenizer.h"

#include <limits>
#include <optional>
#include <set>

#include "kestrelvox/shared/base/app_logger.h"
#include "kestrelvox/shared/base/text_format.h"
#include "kestrelvox/shared/text/unicode_text.h"
#include "kestrelvox/tts/lux_tts/lux_tts_data_lines.h"
#include "kestrelvox/tts/lux_tts/lux_tts_error.h"
#include "platform/sys/files.h"

namespace kestrelvox {

namespace {

const AppLogger& tokenizerLogger() {
  static const AppLogger instance("LuxTtsTokenizer");
  return instance;
}

// A whole base-10 integer with an optional sign that fits 32 bits, the
// width of the text encoder's input: no id can fail to fit later.
std::optional<std::int32_t> parseId(std::string_view text) {
  const std::optional<std::int64_t> wide = parseInt64(text);
  if (!wide || *wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*wide);
}

std::string readTokensFile(const std::filesystem::path& file) {
  std::string content;
  try {
    content = platform::sys::readFile(file);
  } catch (const std::filesystem::filesystem_error& error) {
    throw LuxTtsError::tokenizerFailed("cannot read " + file.string() + ": " + error.code().message());
  } catch (const std::exception& error) {
    throw LuxTtsError::tokenizerFailed("cannot read " + file.string() + ": " + error.what());
  }
  if (!isValidUtf8(content)) throw LuxTtsError::tokenizerFailed("cannot read " + file.string() + ": not UTF-8 text");
  return content;
}

}  // namespace

LuxTtsTokenizer::LuxTtsTokenizer(const std::filesystem::path& tokensFile) {
  const std::string content = readTokensFile(tokensFile);
  for (const std::string_view line : luxTtsDataLines(content)) {
    const std::size_t tab = line.find('\t');
    const std::optional<std::int32_t> id =
        tab == std::string_view::npos ? std::nullopt : parseId(line.substr(tab + 1));
    if (!id) throw LuxTtsError::tokenizerFailed("malformed tokens.txt line: " + std::string(line));
    std::string token(line.substr(0, tab));
    if (tokenToId_.count(token) != 0) throw LuxTtsError::tokenizerFailed("duplicate token: " + token);
    const std::u32string scalars = unicodeScalars(token);
    if (scalars.size() == 1) scalarToId_.emplace(scalars.front(), *id);
    tokenToId_.emplace(std::move(token), *id);
  }
  const auto pad = tokenToId_.find("_");
  if (pad == tokenToId_.end()) throw LuxTtsError::tokenizerFailed("tokens.txt has no pad token '_'");
  padId_ = pad->second;
}

std::vector<std::int32_t> LuxTtsTokenizer::tokenIds(std::string_view phonemes) const {
  std::vector<std::int32_t> ids;
  std::set<char32_t> missing;
  const std::u32string scalars = unicodeScalars(phonemes);
  ids.reserve(scalars.size());
  for (const char32_t scalar : scalars) {
    if (const auto found = scalarToId_.find(scalar); found != scalarToId_.end()) {
      ids.push_back(found->second);
    } else {
      missing.insert(scalar);
    }
  }
  if (!missing.empty()) {
    std::string message = "Skipped OOV phoneme tokens:";
    for (const char32_t scalar : missing) {
      message += ' ';
      message += utf8FromScalars(std::u32string_view(&scalar, 1));
    }
    tokenizerLogger().warning(message);
  }
  return ids;
}

std::vector<std::int32_t> LuxTtsTokenizer::tokenIds(std::span<const std::string> tokens) const {
  std::vector<std::int32_t> ids;
  ids.reserve(tokens.size());
  for (const std::string& token : tokens) {
    if (const auto found = tokenToId_.find(token); found != tokenToId_.end()) ids.push_back(found->second);
  }
  return ids;
}

}  // namespace kestrelvox

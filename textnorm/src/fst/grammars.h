#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "textnorm/src/fst/grammar.h"

// The embedded grammars, each loaded on its first access and then shared,
// read-only, for the life of the process.
namespace textnorm::fst {

// Names of the members loaded so far, in the set's order ("en_classify.fst",
// ...), and how many times a member was decompressed and parsed: for tests.
std::vector<std::string> loaded_grammars();
int load_count(const std::string& member);

namespace en {
const Grammar& CLASSIFY();
const Grammar& VERBALIZE();
const Grammar& POST();
// The language's grammars through the driver, loaded on first use.
std::optional<std::string> normalize(std::string_view text);
}  // namespace en
namespace de {
const Grammar& CLASSIFY();
const Grammar& VERBALIZE();
// The language's grammars through the driver, loaded on first use.
std::optional<std::string> normalize(std::string_view text);
}  // namespace de
namespace es {
const Grammar& CLASSIFY();
const Grammar& VERBALIZE();
// The language's grammars through the driver, loaded on first use.
std::optional<std::string> normalize(std::string_view text);
}  // namespace es
namespace fr {
const Grammar& CLASSIFY();
const Grammar& VERBALIZE();
// The language's grammars through the driver, loaded on first use.
std::optional<std::string> normalize(std::string_view text);
}  // namespace fr
namespace hi {
const Grammar& CLASSIFY();
const Grammar& VERBALIZE();
const Grammar& POST();
// The language's grammars through the driver, loaded on first use.
std::optional<std::string> normalize(std::string_view text);
}  // namespace hi
namespace ja {
const Grammar& CLASSIFY();
const Grammar& VERBALIZE();
// The language's grammars through the driver, loaded on first use.
std::optional<std::string> normalize(std::string_view text);
}  // namespace ja
namespace zh {
const Grammar& CLASSIFY();
const Grammar& VERBALIZE();
// The language's grammars through the driver, loaded on first use.
std::optional<std::string> normalize(std::string_view text);
}  // namespace zh

// The entry for a two-byte language code ("en", "zh", "ja", "fr", "es",
// "de", "hi"), or none for any other code (no grammar is touched).
std::optional<std::string> normalize_language(std::string_view text, std::string_view code);

}  // namespace textnorm::fst

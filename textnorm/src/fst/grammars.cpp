#include "textnorm/src/fst/grammars.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "textnorm/src/fst/driver.h"
#include "textnorm/src/fst/embedded.h"

namespace textnorm::fst {

namespace {

struct Slot {
  std::once_flag once;
  std::unique_ptr<Grammar> grammar;
  std::atomic<bool> loaded{false};
  std::atomic<int> loads{0};
};

Slot& slot(std::size_t index) {
  static Slot slots[embedded::kMemberCount];
  return slots[index];
}

const Grammar& access(std::size_t index) {
  Slot& s = slot(index);
  std::call_once(s.once, [&] {
    const embedded::Member& member = embedded::kMembers[index];
    s.grammar = load_gz({reinterpret_cast<const char*>(member.data), member.size});
    s.loads.fetch_add(1);
    s.loaded.store(true);
  });
  return *s.grammar;
}

}  // namespace

std::vector<std::string> loaded_grammars() {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < embedded::kMemberCount; ++i) {
    if (slot(i).loaded.load()) names.emplace_back(embedded::kMembers[i].name);
  }
  return names;
}

int load_count(const std::string& member) {
  for (std::size_t i = 0; i < embedded::kMemberCount; ++i) {
    if (member == embedded::kMembers[i].name) return slot(i).loads.load();
  }
  return 0;
}

namespace en {
const Grammar& CLASSIFY() { return access(0); }
const Grammar& VERBALIZE() { return access(1); }
const Grammar& POST() { return access(2); }
std::optional<std::string> normalize(std::string_view text) {
  const Grammar& classify = CLASSIFY();
  const Grammar& verbalize = VERBALIZE();
  const Grammar& post = POST();
  return driver::normalize(classify, verbalize, &post, text, " ");
}
}  // namespace en
namespace de {
const Grammar& CLASSIFY() { return access(3); }
const Grammar& VERBALIZE() { return access(4); }
std::optional<std::string> normalize(std::string_view text) {
  const Grammar& classify = CLASSIFY();
  const Grammar& verbalize = VERBALIZE();
  return driver::normalize(classify, verbalize, nullptr, text, " ");
}
}  // namespace de
namespace es {
const Grammar& CLASSIFY() { return access(5); }
const Grammar& VERBALIZE() { return access(6); }
std::optional<std::string> normalize(std::string_view text) {
  const Grammar& classify = CLASSIFY();
  const Grammar& verbalize = VERBALIZE();
  return driver::normalize(classify, verbalize, nullptr, text, " ");
}
}  // namespace es
namespace fr {
const Grammar& CLASSIFY() { return access(7); }
const Grammar& VERBALIZE() { return access(8); }
std::optional<std::string> normalize(std::string_view text) {
  const Grammar& classify = CLASSIFY();
  const Grammar& verbalize = VERBALIZE();
  return driver::normalize(classify, verbalize, nullptr, text, " ");
}
}  // namespace fr
namespace hi {
const Grammar& CLASSIFY() { return access(9); }
const Grammar& VERBALIZE() { return access(10); }
const Grammar& POST() { return access(11); }
std::optional<std::string> normalize(std::string_view text) {
  const Grammar& classify = CLASSIFY();
  const Grammar& verbalize = VERBALIZE();
  const Grammar& post = POST();
  return driver::normalize(classify, verbalize, &post, text, " ");
}
}  // namespace hi
namespace ja {
const Grammar& CLASSIFY() { return access(12); }
const Grammar& VERBALIZE() { return access(13); }
std::optional<std::string> normalize(std::string_view text) {
  const Grammar& classify = CLASSIFY();
  const Grammar& verbalize = VERBALIZE();
  return driver::normalize(classify, verbalize, nullptr, text, "");
}
}  // namespace ja
namespace zh {
const Grammar& CLASSIFY() { return access(14); }
const Grammar& VERBALIZE() { return access(15); }
std::optional<std::string> normalize(std::string_view text) {
  const Grammar& classify = CLASSIFY();
  const Grammar& verbalize = VERBALIZE();
  return driver::normalize(classify, verbalize, nullptr, text, "");
}
}  // namespace zh

std::optional<std::string> normalize_language(std::string_view text, std::string_view code) {
  if (code == "en") return en::normalize(text);
  if (code == "zh") return zh::normalize(text);
  if (code == "ja") return ja::normalize(text);
  if (code == "fr") return fr::normalize(text);
  if (code == "es") return es::normalize(text);
  if (code == "de") return de::normalize(text);
  if (code == "hi") return hi::normalize(text);
  return std::nullopt;
}

}  // namespace textnorm::fst

#include "textnorm/grammars/number_builder.h"

#include <map>
#include <tuple>

#include <fst/concat.h>
#include <fst/encode.h>
#include <fst/minimize.h>
#include <fst/rmepsilon.h>
#include <fst/union.h>

namespace textnorm::grammars {

Fst table(const std::vector<std::pair<std::string, std::string>>& rows) {
  // A trie on the input. Each arc writes what every row below it writes
  // next (the common prefix of their outputs, less what is written above),
  // so outputs come as early as the input decides them; minimizing then
  // merges the equal remainders.
  struct Node {
    std::map<unsigned char, std::size_t> kids;
    const std::string* out = nullptr;
    std::string common;
  };
  std::vector<Node> nodes(1);
  for (const auto& row : rows) {
    std::size_t n = 0;
    for (const char c : row.first) {
      const auto label = static_cast<unsigned char>(c);
      auto it = nodes[n].kids.find(label);
      if (it == nodes[n].kids.end()) {
        nodes.emplace_back();
        it = nodes[n].kids.emplace(label, nodes.size() - 1).first;
      }
      n = it->second;
    }
    nodes[n].out = &row.second;
  }
  // Children always come after their parent, so a backward pass sees them first.
  for (std::size_t i = nodes.size(); i-- > 0;) {
    Node& node = nodes[i];
    bool first = true;
    auto meet = [&](const std::string& s) {
      if (first) {
        node.common = s;
        first = false;
        return;
      }
      std::size_t k = 0;
      while (k < node.common.size() && k < s.size() && node.common[k] == s[k]) ++k;
      node.common.resize(k);
    };
    if (node.out != nullptr) meet(*node.out);
    for (const auto& [label, kid] : node.kids) meet(nodes[kid].common);
  }
  Kit k;
  auto writeFrom = [&k](StateId from, const std::string& text) { return text.empty() ? from : k.write(from, text); };
  std::vector<StateId> states(nodes.size());
  states[0] = writeFrom(k.start(), nodes[0].common);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    for (const auto& [label, kid] : node.kids) {
      const std::string written = nodes[kid].common.substr(node.common.size());
      const StateId to = k.state();
      states[kid] = to;
      if (written.empty()) {
        k.arc(states[i], label, 0, to);
      } else {
        const StateId next = written.size() == 1 ? to : k.state();
        k.arc(states[i], label, static_cast<unsigned char>(written[0]), next);
        if (written.size() > 1) k.write(next, written.substr(1), to);
      }
    }
    if (node.out != nullptr) k.final(writeFrom(states[i], node.out->substr(node.common.size())));
  }
  Fst f = k.fst();
  ::fst::EncodeMapper<Arc> encoder(::fst::kEncodeLabels | ::fst::kEncodeWeights, ::fst::ENCODE);
  ::fst::Encode(&f, &encoder);
  ::fst::Minimize(&f);
  ::fst::Decode(&f, encoder);
  ::fst::RmEpsilon(&f);
  return Kit(std::move(f)).finish();
}

Fst caseless(const std::string& word) {
  Kit k;
  StateId s = k.start();
  for (const char c : word) {
    const StateId next = k.state();
    const int lower = static_cast<unsigned char>(c);
    k.arc(s, lower, 0, next);
    if (c >= 'a' && c <= 'z') k.arc(s, lower - 'a' + 'A', 0, next);
    s = next;
  }
  k.final(s);
  return k.finish();
}

Fst groupedNumber(const NumberRules& rules) {
  Kit k;
  const int positions = static_cast<int>(rules.groupDigits.size());
  // node(p, s): before the group at position p in state s; p = -1 is the end.
  std::map<std::pair<int, int>, StateId> nodes;
  auto node = [&](int p, int s) {
    auto [it, added] = nodes.try_emplace({p, s}, 0);
    if (added) {
      it->second = k.state();
      if (p < 0 && rules.accepting(s)) k.final(it->second);
    }
    return it->second;
  };
  auto pow10 = [](int d) {
    int v = 1;
    for (int i = 0; i < d; ++i) v *= 10;
    return v;
  };
  auto digits = [](int value, int width) {
    std::string s = std::to_string(value);
    return std::string(static_cast<std::size_t>(width) - s.size(), '0') + s;
  };
  // Rows of one group, split by the state they lead to.
  auto spliceGroup = [&](StateId from, int p, int s, bool lead, int lowDigits) {
    std::map<int, std::vector<std::pair<std::string, std::string>>> byNext;
    const int width = rules.groupDigits[static_cast<std::size_t>(p)];
    if (lead) {
      const int most = std::min(width, rules.maxDigits - lowDigits);
      for (int d = 1; d <= most; ++d) {
        for (int v = pow10(d - 1); v < pow10(d); ++v) {
          for (const GroupReading& r : rules.group(p, v, true, s)) byNext[r.next].emplace_back(std::to_string(v), r.words);
        }
      }
    } else {
      for (int v = 0; v < pow10(width); ++v) {
        for (const GroupReading& r : rules.group(p, v, false, s)) {
          byNext[r.next].emplace_back(digits(v, width), r.words);
          if (!rules.groupSeparator.empty()) {
            byNext[r.next].emplace_back(rules.groupSeparator + digits(v, width), r.words);
          }
        }
      }
    }
    for (const auto& [next, rows] : byNext) k.splice(table(rows), from, node(p - 1, next));
  };
  int lowDigits = 0;
  for (int p = 0; p < positions; ++p) {
    if (lowDigits >= rules.maxDigits) break;
    spliceGroup(k.start(), p, 0, true, lowDigits);
    lowDigits += rules.groupDigits[static_cast<std::size_t>(p)];
  }
  // Groups after the lead, from the highest position down.
  for (int p = positions - 1; p >= 0; --p) {
    for (int s = 0; s < rules.states; ++s) {
      if (nodes.count({p, s}) != 0) spliceGroup(nodes.at({p, s}), p, s, false, 0);
    }
  }
  Fst f = k.fst();
  ::fst::RmEpsilon(&f);
  return Kit(std::move(f)).finish();
}

Fst concat(std::initializer_list<const Fst*> parts) {
  Fst out;
  out.SetStart(out.AddState());
  out.SetFinal(out.Start(), Arc::Weight::One());
  for (const Fst* part : parts) ::fst::Concat(&out, *part);
  ::fst::RmEpsilon(&out);
  return Kit(std::move(out)).finish();
}

Fst unite(std::initializer_list<const Fst*> parts) {
  Fst out;
  out.SetStart(out.AddState());
  for (const Fst* part : parts) ::fst::Union(&out, *part);
  ::fst::RmEpsilon(&out);
  return Kit(std::move(out)).finish();
}

Fst literal(const std::string& in, const std::string& out) {
  Kit k;
  k.final(k.path(k.start(), in, out));
  return k.finish();
}

}  // namespace textnorm::grammars

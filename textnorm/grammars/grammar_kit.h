#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fst/vector-fst.h>

// Small pieces for writing the grammars by hand: states, arcs, chains of
// bytes and copies of whole machines, over transducers whose labels are
// UTF-8 bytes (0 is epsilon).
namespace textnorm::grammars {

using Arc = ::fst::StdArc;
using Fst = ::fst::StdVectorFst;
using StateId = Arc::StateId;

inline constexpr StateId kNew = -1;

class Kit {
 public:
  Kit();
  explicit Kit(Fst fst) : f_(std::move(fst)) {}

  StateId start() const { return f_.Start(); }
  StateId state() { return f_.AddState(); }
  void arc(StateId from, int in, int out, StateId to, float weight = 0);
  void final(StateId s, float weight = 0) { f_.SetFinal(s, weight); }

  // A chain from `from` that reads `in` and writes `out`, aligned byte by
  // byte (the shorter side padded with epsilons), ending in `to` (a new state
  // for kNew). The weight sits on the first arc. Returns the end state.
  StateId path(StateId from, std::string_view in, std::string_view out, StateId to = kNew, float weight = 0);
  StateId read(StateId from, std::string_view in, StateId to = kNew) { return path(from, in, in, to); }
  StateId drop(StateId from, std::string_view in, StateId to = kNew) { return path(from, in, {}, to); }
  StateId write(StateId from, std::string_view out, StateId to = kNew, float weight = 0) {
    return path(from, {}, out, to, weight);
  }
  // An arc b:b from `from` to `to` for every byte 1-255 that `keep` accepts.
  void copyBytes(StateId from, StateId to, const std::function<bool(unsigned char)>& keep);

  // Copies `other` into this machine: an epsilon arc (with `weight`) from
  // `from` to its start, and from each of its final states (with its final
  // weight) to `to`.
  void splice(const Fst& other, StateId from, StateId to, float weight = 0);
  // The same, writing `prefix` before `other`'s output, but only once its
  // first input byte is read: a class that cannot read the text costs the
  // composition nothing at each token start. `other`'s start must not be
  // final.
  void spliceWritingFirst(const Fst& other, StateId from, StateId to, const std::string& prefix, float weight = 0);

  Fst& fst() { return f_; }
  // The machine with every state's arcs sorted by input label.
  Fst finish();

 private:
  Fst f_;
};

// Written as a binary vector transducer file, version 2.
std::string serialize(const Fst& fst);
// One gzip member with its file name set.
std::string gzipMember(const std::string& bytes, const std::string& name);

}  // namespace textnorm::grammars

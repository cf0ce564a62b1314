#pragma once

// The transducer behind a Grammar. Only this folder's sources (and its tests)
// include it: it brings the transducer library's headers.

#include <cstddef>
#include <string_view>

#include <fst/vector-fst.h>

#include "textnorm/src/fst/grammar.h"

namespace textnorm::fst {

using Arc = ::fst::StdArc;
using VectorFst = ::fst::StdVectorFst;

struct Grammar::Impl {
  VectorFst fst;
};

// Wraps a transducer built in memory, with its property bits computed as a
// loaded grammar's are.
std::unique_ptr<Grammar> makeGrammar(VectorFst fst);

// Sets the transducer library's error handling once: errors become error
// results instead of ending the process.
void configureTransducerLibrary();

namespace engine {

// The first two stages of engine::apply, apart for their tests: the text's
// acceptor composed with the grammar into `out` (false once a state numbered
// `budget` or more is reached), and a machine trimmed to the states on
// successful paths. The grammar's arcs are sorted by input label and the text
// holds no zero byte, as apply makes sure: a zero byte would be an epsilon.
bool compose(const VectorFst& grammar, std::string_view text, std::size_t budget, VectorFst& out);
void connect(VectorFst& machine);

}  // namespace engine

}  // namespace textnorm::fst

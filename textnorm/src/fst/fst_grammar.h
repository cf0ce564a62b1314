#pragma once

// The transducer behind a Grammar. Only this folder's sources (and its tests)
// include it: it brings the transducer library's headers.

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

}  // namespace textnorm::fst

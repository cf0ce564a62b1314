#include "textnorm/grammars/grammar_kit.h"

#include <zlib.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fst/arcsort.h>

namespace textnorm::grammars {

Kit::Kit() { f_.SetStart(f_.AddState()); }

void Kit::arc(StateId from, int in, int out, StateId to, float weight) { f_.AddArc(from, Arc(in, out, weight, to)); }

StateId Kit::path(StateId from, std::string_view in, std::string_view out, StateId to, float weight) {
  const std::size_t n = std::max(in.size(), out.size());
  if (n == 0) {
    if (to == kNew) to = state();
    arc(from, 0, 0, to, weight);
    return to;
  }
  StateId s = from;
  for (std::size_t i = 0; i < n; ++i) {
    const int ilabel = i < in.size() ? static_cast<unsigned char>(in[i]) : 0;
    const int olabel = i < out.size() ? static_cast<unsigned char>(out[i]) : 0;
    const StateId next = (i + 1 == n && to != kNew) ? to : state();
    arc(s, ilabel, olabel, next, i == 0 ? weight : 0);
    s = next;
  }
  return s;
}

void Kit::copyBytes(StateId from, StateId to, const std::function<bool(unsigned char)>& keep) {
  for (int b = 1; b < 256; ++b) {
    if (keep(static_cast<unsigned char>(b))) arc(from, b, b, to);
  }
}

void Kit::splice(const Fst& other, StateId from, StateId to, float weight) {
  const StateId offset = f_.NumStates();
  for (StateId s = 0; s < other.NumStates(); ++s) state();
  for (StateId s = 0; s < other.NumStates(); ++s) {
    for (::fst::ArcIterator<Fst> it(other, s); !it.Done(); it.Next()) {
      Arc a = it.Value();
      a.nextstate += offset;
      f_.AddArc(s + offset, a);
    }
    const auto w = other.Final(s);
    if (w != Arc::Weight::Zero()) arc(s + offset, 0, 0, to, w.Value());
  }
  arc(from, 0, 0, other.Start() + offset, weight);
}

void Kit::spliceWritingFirst(const Fst& other, StateId from, StateId to, const std::string& prefix, float weight) {
  bool readsFirst = !prefix.empty() && other.Final(other.Start()) == Arc::Weight::Zero();
  for (::fst::ArcIterator<Fst> it(other, other.Start()); readsFirst && !it.Done(); it.Next()) {
    readsFirst = it.Value().ilabel != 0;
  }
  if (!readsFirst) {
    splice(other, write(from, prefix), to, weight);
    return;
  }
  const StateId unused = state();
  const StateId offset = f_.NumStates();
  splice(other, unused, to);  // the copy; its own entry arc is never reached
  // One prefix chain per first byte, shared by every arc that reads it.
  std::map<int, StateId> afterPrefix;
  for (::fst::ArcIterator<Fst> it(other, other.Start()); !it.Done(); it.Next()) {
    const Arc& a = it.Value();
    auto [hub, added] = afterPrefix.try_emplace(a.ilabel, 0);
    if (added) {
      StateId s = state();
      arc(from, a.ilabel, static_cast<unsigned char>(prefix[0]), s, weight);
      if (prefix.size() > 1) s = write(s, prefix.substr(1));
      hub->second = s;
    }
    if (a.olabel != 0) {
      const StateId next = state();
      arc(hub->second, 0, a.olabel, next, a.weight.Value());
      arc(next, 0, 0, a.nextstate + offset);
    } else {
      arc(hub->second, 0, 0, a.nextstate + offset, a.weight.Value());
    }
  }
}

Fst Kit::finish() {
  ::fst::ArcSort(&f_, ::fst::ILabelCompare<Arc>());
  return f_;
}

std::string serialize(const Fst& fst) {
  std::ostringstream out;
  if (!fst.Write(out, ::fst::FstWriteOptions("grammar"))) throw std::runtime_error("could not write a grammar");
  return out.str();
}

std::string gzipMember(const std::string& bytes, const std::string& name) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::vector<char> fileName(name.begin(), name.end());
  fileName.push_back('\0');
  gz_header header{};
  header.name = reinterpret_cast<Bytef*>(fileName.data());
  header.os = 3;
  deflateSetHeader(&stream, &header);
  std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace textnorm::grammars

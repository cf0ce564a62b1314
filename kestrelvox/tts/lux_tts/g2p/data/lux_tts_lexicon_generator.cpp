// Builds the LuxTTS English pronunciation resources from Debian's CMU
// pronouncing dictionary for Festival (festlex-cmu): the lexicon as raw
// DEFLATE of "word TAB pronunciation" lines, and the auxiliary JSON file (the
// phrases and flag sets kept beside this program, with the letter names and
// the noun/verb homographs of the dictionary added).
//
//   lux_tts_lexicon_generator <cmudict.out> <cmulex.scm> <aux template.json>
//                             <lexicon.tsv.zz> <aux.json>
//
// Pronunciations are IPA in the symbols the synthesizer's vocabulary holds:
// "ˈ" before the vowel of the first stressed syllable, "ˌ" before the vowels
// of later stressed syllables. Of several entries of a word the one without
// a part of speech wins, else the first (the dictionary's before its addenda).

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A parsed S-expression: an atom, a string or a list ('x is (quote x)).
struct Node {
  enum class Kind { atom, string, list } kind = Kind::atom;
  std::string text;
  std::vector<Node> children;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The next datum, or none at the end of the text.
  std::optional<Node> next() {
    skipSpaceAndComments();
    if (at_ >= text_.size()) return std::nullopt;
    const char c = text_[at_];
    if (c == '(') {
      ++at_;
      Node list{Node::Kind::list, {}, {}};
      for (;;) {
        skipSpaceAndComments();
        if (at_ >= text_.size()) throw std::runtime_error("unclosed list");
        if (text_[at_] == ')') {
          ++at_;
          return list;
        }
        std::optional<Node> child = next();
        if (!child) throw std::runtime_error("unclosed list");
        list.children.push_back(std::move(*child));
      }
    }
    if (c == ')') throw std::runtime_error("unexpected )");
    if (c == '\'') {
      ++at_;
      std::optional<Node> quoted = next();
      if (!quoted) throw std::runtime_error("quote at the end");
      Node list{Node::Kind::list, {}, {}};
      list.children.push_back(Node{Node::Kind::atom, "quote", {}});
      list.children.push_back(std::move(*quoted));
      return list;
    }
    if (c == '"') {
      ++at_;
      Node string{Node::Kind::string, {}, {}};
      while (at_ < text_.size() && text_[at_] != '"') {
        if (text_[at_] == '\\' && at_ + 1 < text_.size()) ++at_;
        string.text += text_[at_++];
      }
      ++at_;
      return string;
    }
    Node atom{Node::Kind::atom, {}, {}};
    while (at_ < text_.size() && !isDelimiter(text_[at_])) atom.text += text_[at_++];
    return atom;
  }

 private:
  static bool isDelimiter(char c) {
    return c == '(' || c == ')' || c == '"' || c == '\'' || c == ';' || c == ' ' || c == '\t' || c == '\n' ||
           c == '\r';
  }
  void skipSpaceAndComments() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == ';') {
        while (at_ < text_.size() && text_[at_] != '\n') ++at_;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++at_;
      } else {
        break;
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

struct Entry {
  std::string pos;  // "" for none
  std::string ipa;
};

const std::map<std::string, std::string>& phoneTable() {
  static const std::map<std::string, std::string> table{
      {"aa", "ɑː"}, {"ae", "æ"},  {"ah", "ʌ"},  {"ao", "ɔː"}, {"aw", "aʊ"}, {"ax", "ə"},  {"ay", "aɪ"},
      {"b", "b"},   {"ch", "tʃ"}, {"d", "d"},   {"dh", "ð"},  {"eh", "ɛ"},  {"er", "ɜː"}, {"ey", "eɪ"},
      {"f", "f"},   {"g", "ɡ"},   {"hh", "h"},  {"ih", "ɪ"},  {"iy", "iː"}, {"jh", "dʒ"}, {"k", "k"},
      {"l", "l"},   {"m", "m"},   {"n", "n"},   {"ng", "ŋ"},  {"ow", "oʊ"}, {"oy", "ɔɪ"}, {"p", "p"},
      {"r", "ɹ"},   {"s", "s"},   {"sh", "ʃ"},  {"t", "t"},   {"th", "θ"},  {"uh", "ʊ"},  {"uw", "uː"},
      {"v", "v"},   {"w", "w"},   {"y", "j"},   {"z", "z"},   {"zh", "ʒ"},
  };
  return table;
}

bool isVowelPhone(const std::string& phone) {
  static const std::string vowels[] = {"aa", "ae", "ah", "ao", "aw", "ax", "ay", "eh", "er",
                                       "ey", "ih", "iy", "ow", "oy", "uh", "uw"};
  for (const std::string& vowel : vowels) {
    if (phone == vowel) return true;
  }
  return false;
}

// The IPA of a syllable list (((phones) stress) ...); none when it holds
// anything else.
std::optional<std::string> ipaOf(const Node& syllables) {
  if (syllables.kind != Node::Kind::list || syllables.children.empty()) return std::nullopt;
  std::string ipa;
  bool stressSeen = false;
  for (const Node& syllable : syllables.children) {
    if (syllable.kind != Node::Kind::list || syllable.children.size() < 2 ||
        syllable.children[0].kind != Node::Kind::list || syllable.children[1].kind != Node::Kind::atom) {
      return std::nullopt;
    }
    const bool stressed = syllable.children[1].text != "0";
    bool marked = false;
    for (const Node& phone : syllable.children[0].children) {
      if (phone.kind != Node::Kind::atom) return std::nullopt;
      const auto found = phoneTable().find(phone.text);
      if (found == phoneTable().end()) return std::nullopt;
      if (isVowelPhone(phone.text) && stressed && !marked) {
        ipa += stressSeen ? "ˌ" : "ˈ";
        stressSeen = true;
        marked = true;
      }
      ipa += phone.text == "er" && !stressed ? "ɚ" : found->second;
    }
  }
  return ipa;
}

// Words the front end can look up: ASCII letters, apostrophes and hyphens,
// with at least one letter.
bool isLookupWord(const std::string& word) {
  bool letter = false;
  for (const char c : word) {
    const bool isLetter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!isLetter && c != '\'' && c != '-') return false;
    letter = letter || isLetter;
  }
  return letter;
}

// ("word" pos syllables ...) into `entries`.
void addEntry(const Node& node, std::map<std::string, std::vector<Entry>>& entries) {
  if (node.kind != Node::Kind::list || node.children.size() < 3 || node.children[0].kind != Node::Kind::string) return;
  const std::string& word = node.children[0].text;
  if (!isLookupWord(word)) return;
  const Node& pos = node.children[1];
  std::string partOfSpeech;
  if (pos.kind == Node::Kind::atom && pos.text != "nil") partOfSpeech = pos.text;
  if (pos.kind == Node::Kind::string) partOfSpeech = pos.text;
  const std::optional<std::string> ipa = ipaOf(node.children[2]);
  if (!ipa) return;
  entries[word].push_back({partOfSpeech, *ipa});
}

// Every (lex.add.entry '(...)) below `node`.
void collectAddenda(const Node& node, std::map<std::string, std::vector<Entry>>& entries) {
  if (node.kind != Node::Kind::list) return;
  const auto& c = node.children;
  if (c.size() == 2 && c[0].kind == Node::Kind::atom && c[0].text == "lex.add.entry" &&
      c[1].kind == Node::Kind::list && c[1].children.size() == 2 && c[1].children[0].text == "quote") {
    addEntry(c[1].children[1], entries);
    return;
  }
  for (const Node& child : c) collectAddenda(child, entries);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
      throw std::runtime_error("cannot write " + temporary);
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

std::string deflateRaw(const std::string& text) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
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

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

const Entry& chosen(const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) {
    if (entry.pos.empty()) return entry;
  }
  return entries.front();
}

const Entry* withPos(const std::vector<Entry>& entries, const std::string& pos) {
  for (const Entry& entry : entries) {
    if (entry.pos == pos) return &entry;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: " << argv[0] << " <cmudict.out> <cmulex.scm> <aux template.json> <lexicon.zz> <aux.json>\n";
    return 2;
  }
  try {
    std::map<std::string, std::vector<Entry>> entries;
    {
      const std::string dictionary = readFile(argv[1]);
      Reader reader(dictionary);
      while (const std::optional<Node> node = reader.next()) addEntry(*node, entries);
    }
    {
      const std::string addenda = readFile(argv[2]);
      Reader reader(addenda);
      while (const std::optional<Node> node = reader.next()) collectAddenda(*node, entries);
    }
    if (entries.size() < 100000) throw std::runtime_error("only " + std::to_string(entries.size()) + " entries read");

    std::string lexicon;
    std::string homographs;
    std::string letters;
    for (const auto& [word, list] : entries) {
      lexicon += word + "\t" + chosen(list).ipa + "\n";
      const Entry* noun = withPos(list, "n");
      const Entry* verb = withPos(list, "v");
      if (noun != nullptr && verb != nullptr) {
        if (!homographs.empty()) homographs += ",\n";
        homographs += "    " + jsonString(word) + ": {\"noun\": " + jsonString(noun->ipa) +
                      ", \"verb\": " + jsonString(verb->ipa) + "}";
      }
      if (word.size() == 1 && word[0] >= 'a' && word[0] <= 'z') {
        const Entry& name = word == "a" && noun != nullptr ? *noun : chosen(list);
        if (!letters.empty()) letters += ",\n";
        letters += "    " + jsonString(word) + ": " + jsonString(name.ipa);
      }
    }
    writeFile(argv[4], deflateRaw(lexicon));

    std::string aux = readFile(argv[3]);
    const std::size_t close = aux.rfind('}');
    if (close == std::string::npos) throw std::runtime_error(std::string(argv[3]) + " holds no JSON object");
    aux = aux.substr(0, close);
    while (!aux.empty() && (aux.back() == '\n' || aux.back() == ' ')) aux.pop_back();
    aux += ",\n  \"homographs\": {\n" + homographs + "\n  },\n  \"letters\": {\n" + letters + "\n  }\n}\n";
    writeFile(argv[5], aux);
  } catch (const std::exception& error) {
    std::cerr << argv[0] << ": " << error.what() << "\n";
    return 1;
  }
  return 0;
}

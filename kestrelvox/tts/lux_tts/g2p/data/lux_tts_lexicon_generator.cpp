// Builds the LuxTTS English pronunciation resources: the lexicon as raw
// DEFLATE of "word TAB pronunciation" lines, and the auxiliary JSON file (the
// phrases and flag sets kept beside this program, with the letter names and
// the homographs of the dictionary added).
//
//   lux_tts_lexicon_generator <cmudict text> <cmudict.out> <cmulex.scm>
//                             <aux template.json> <wordnet folder>
//                             <lexicon.tsv.zz> <aux.json>
//
// Two editions of the CMU pronouncing dictionary make it. Festival's
// (festlex-cmu: cmudict.out and its addenda cmulex.scm) tags the readings of
// a word with their parts of speech, but leaves out every word that
// Festival's letter-to-sound rules predict ("approaches", "grazed", "gnome"),
// which the front end would then spell letter by letter. The full dictionary
// (the CMU Pronouncing Dictionary's text file, "WORD  PHONES" lines, "(n)"
// after the word of its further readings) holds those words but tags
// nothing. A word Festival's edition holds keeps its readings and the choice
// below, which needs the tags; every other word of the full dictionary takes
// that dictionary's first reading, its main one. WordNet's sense-tagged
// counts (wordnet-base) tell which part of speech a word is most often.
//
// Pronunciations are IPA in the symbols the synthesizer's vocabulary holds,
// "ˈ" before the vowel of the stressed syllable and "ˌ" before the vowels of
// the other stressed syllables: in Festival's edition, which stresses without
// telling primary from secondary, the first stressed syllable is the primary
// one; the full dictionary's own marks are kept.
//
// The lexicon holds each word's reading for the word alone, which the front
// end uses wherever its context names no homograph reading. A past-tense
// reading is never that (nor an untagged entry that sounds as one: the
// dictionary's "read" is /ɹɛd/), and neither is the reading of another
// verb's form spelled as the word, which Festival's edition leaves untagged
// and may hold alone: "wound" there is only /waʊnd/, the past of "wind";
// WordNet's verb forms (the exception list, "-ed" on a verb of its index)
// name such a word, and the readings its own inflections begin with ("wounds"
// /wuːndz/) are the word's, taken from the full dictionary when Festival's
// has none of them. Otherwise the dictionary's own choice
// stands: the entry without a part of speech, else the first (the
// dictionary's before its addenda), unless another part of speech of the
// word is at least three times as common in WordNet's counts ("does" is far
// more often the verb than the plural of "doe"). The homographs give the
// noun, verb and past readings of words that have two of them, for the
// contexts the front end recognises; a main reading left to another verb's
// form serves the past ones.

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kestrelvox/shared/base/text_format.h"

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

// What an entry's part of speech says about the reading (no entry is tagged
// an adverb; WordNet counts adverbs too).
enum class Role { none, noun, verb, adjective, adverb, past };

// The dictionary tags parts of speech; its addenda name the readings of
// "read" and "lead" by how they sound.
Role roleOf(const std::string& pos) {
  static const std::map<std::string, Role> roles{
      {"n", Role::noun},   {"v", Role::verb},    {"j", Role::adjective}, {"v_p", Role::past},
      {"red", Role::past}, {"riid", Role::verb}, {"led", Role::noun},    {"liid", Role::verb},
  };
  const auto found = roles.find(pos);
  return found == roles.end() ? Role::none : found->second;
}

const char* homographKey(Role role) {
  switch (role) {
    case Role::noun:
      return "noun";
    case Role::verb:
      return "verb";
    case Role::past:
      return "past";
    default:
      return nullptr;
  }
}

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

// The IPA of one reading of the full dictionary ("AH0 P R OW1 CH IH0 Z": a
// stress digit after every vowel, 1 primary, 2 secondary); none when it holds
// a phone the table lacks or a vowel without its digit. An unstressed "AH" is
// the reduced vowel, which Festival's edition writes "ax".
std::optional<std::string> ipaOfPhones(const std::string& phones) {
  std::istringstream in(phones);
  std::string ipa;
  bool primarySeen = false;
  for (std::string phone; in >> phone;) {
    char stress = 0;
    if (phone.back() >= '0' && phone.back() <= '2') {
      stress = phone.back();
      phone.pop_back();
    }
    phone = kestrelvox::lowercasedAscii(phone);
    const auto found = phoneTable().find(phone);
    if (found == phoneTable().end() || isVowelPhone(phone) != (stress != 0)) return std::nullopt;
    // One primary stress a word, as in the readings of Festival's edition.
    if (stress == '1' && !primarySeen) {
      ipa += "ˈ";
      primarySeen = true;
    } else if (stress == '1' || stress == '2') {
      ipa += "ˌ";
    }
    ipa += stress == '0' && phone == "ah" ? "ə" : stress == '0' && phone == "er" ? "ɚ" : found->second;
  }
  if (ipa.empty()) return std::nullopt;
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

// The readings of every word of the full dictionary the front end can look
// up, the words in lower case, each word's readings in the file's order
// (";;;" opens a comment line).
std::map<std::string, std::vector<Entry>> readFullDictionary(const std::string& path) {
  std::istringstream lines(readFile(path));
  std::map<std::string, std::vector<Entry>> words;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(";;;")) continue;
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string word = line.substr(0, space);
    if (const std::size_t open = word.find('('); open != std::string::npos && word.back() == ')') word.erase(open);
    word = kestrelvox::lowercasedAscii(word);
    if (!isLookupWord(word)) continue;
    if (const std::optional<std::string> ipa = ipaOfPhones(line.substr(space + 1))) {
      words[word].push_back({"", *ipa});
    }
  }
  return words;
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

// How often WordNet's sense-tagged texts use a word form as a noun, a verb
// or an adjective: the counts of its lemmas' senses (cntlist.rev), the lemmas
// found as WordNet's own morphology finds them (the exception lists, then
// the regular endings).
class PartOfSpeechCounts {
 public:
  explicit PartOfSpeechCounts(const std::string& folder) {
    std::istringstream counts(readFile(folder + "/cntlist.rev"));
    std::string key;
    std::string senseNumber;
    long count = 0;
    while (counts >> key >> senseNumber >> count) {
      const std::size_t percent = key.find('%');
      if (percent == std::string::npos || percent + 1 >= key.size()) continue;
      const char type = key[percent + 1];
      const Role role = type == '1'                   ? Role::noun
                        : type == '2'                 ? Role::verb
                        : type == '3' || type == '5' ? Role::adjective
                        : type == '4'                 ? Role::adverb
                                                      : Role::none;
      if (role != Role::none) counts_[{key.substr(0, percent), role}] += count;
    }
    readExceptions(folder + "/noun.exc", Role::noun);
    readExceptions(folder + "/verb.exc", Role::verb);
    readExceptions(folder + "/adj.exc", Role::adjective);
    if (counts_.size() < 10000) throw std::runtime_error("only " + std::to_string(counts_.size()) + " counts read");
    std::istringstream verbs(readFile(folder + "/index.verb"));
    for (std::string line; std::getline(verbs, line);) {
      // Lines that start with a space are the file's licence.
      if (!line.empty() && line[0] != ' ') verbs_.insert(line.substr(0, line.find(' ')));
    }
    if (verbs_.size() < 5000) throw std::runtime_error("only " + std::to_string(verbs_.size()) + " verbs read");
  }

  // Whether WordNet's morphology makes `word` (any case) a form of a verb
  // other than itself: an irregular one of the exception list ("wound" of
  // "wind"), or a regular "-ed" ending on a verb of the index ("moped" of
  // "mope").
  bool isFormOfAnotherVerb(const std::string& word) const {
    const std::string form = kestrelvox::lowercasedAscii(word);
    const auto exceptions = exceptions_.equal_range({form, Role::verb});
    for (auto it = exceptions.first; it != exceptions.second; ++it) {
      if (it->second != form) return true;
    }
    for (const std::string replacement : {"e", ""}) {
      if (form.size() > 2 && form.ends_with("ed") && verbs_.count(form.substr(0, form.size() - 2) + replacement) != 0) {
        return true;
      }
    }
    return false;
  }

  // The largest count of the lemmas `word` (any case) can be a form of.
  long count(const std::string& word, Role role) const {
    const std::string form = kestrelvox::lowercasedAscii(word);
    long best = countOf(form, role);
    const auto exceptions = exceptions_.equal_range({form, role});
    for (auto it = exceptions.first; it != exceptions.second; ++it) best = std::max(best, countOf(it->second, role));
    for (const auto& [ending, replacement] : endings(role)) {
      if (form.size() > ending.size() && form.ends_with(ending)) {
        best = std::max(best, countOf(form.substr(0, form.size() - ending.size()) + replacement, role));
      }
    }
    return best;
  }

 private:
  static const std::vector<std::pair<std::string, std::string>>& endings(Role role) {
    static const std::vector<std::pair<std::string, std::string>> noun{
        {"s", ""}, {"ses", "s"}, {"xes", "x"}, {"zes", "z"}, {"ches", "ch"}, {"shes", "sh"}, {"men", "man"}, {"ies", "y"}};
    static const std::vector<std::pair<std::string, std::string>> verb{
        {"s", ""}, {"ies", "y"}, {"es", "e"}, {"es", ""}, {"ed", "e"}, {"ed", ""}, {"ing", "e"}, {"ing", ""}};
    static const std::vector<std::pair<std::string, std::string>> adjective{
        {"er", ""}, {"est", ""}, {"er", "e"}, {"est", "e"}};
    static const std::vector<std::pair<std::string, std::string>> none;
    return role == Role::noun ? noun : role == Role::verb ? verb : role == Role::adjective ? adjective : none;
  }

  void readExceptions(const std::string& path, Role role) {
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string form;
      std::string lemma;
      if (words >> form) {
        while (words >> lemma) exceptions_.insert({{form, role}, lemma});
      }
    }
  }

  long countOf(const std::string& lemma, Role role) const {
    const auto found = counts_.find({lemma, role});
    return found == counts_.end() ? 0 : found->second;
  }

  std::map<std::pair<std::string, Role>, long> counts_;
  std::multimap<std::pair<std::string, Role>, std::string> exceptions_;
  std::set<std::string> verbs_;
};

bool isPastReading(const Entry& entry, const std::vector<Entry>& entries) {
  if (roleOf(entry.pos) == Role::past) return true;
  if (!entry.pos.empty()) return false;
  for (const Entry& other : entries) {
    if (roleOf(other.pos) == Role::past && other.ipa == entry.ipa) return true;
  }
  return false;
}

using Dictionary = std::map<std::string, std::vector<Entry>>;

// The readings of every word in both editions: Festival's, which a word it
// holds takes its readings from, and the full dictionary's, which holds
// readings Festival's leaves out ("wound" is only /waʊnd/ there).
struct Dictionaries {
  Dictionary festival;  // with the full dictionary's words Festival's lacks
  Dictionary full;

  // Every reading of `word` in either edition, stress marks aside.
  std::set<std::string> unstressedReadings(const std::string& word) const {
    std::set<std::string> readings;
    for (const Dictionary* dictionary : {&festival, &full}) {
      if (const auto found = dictionary->find(word); found != dictionary->end()) {
        for (const Entry& entry : found->second) readings.insert(unstressed(entry.ipa));
      }
    }
    return readings;
  }

  static std::string unstressed(std::string ipa) {
    for (const std::string_view mark : {"ˈ", "ˌ"}) {
      for (std::size_t at = ipa.find(mark); at != std::string::npos; at = ipa.find(mark, at)) ipa.erase(at, mark.size());
    }
    return ipa;
  }
};

// Whether `entry`, a reading of `word`, is only the reading of another
// verb's form spelled the same: WordNet's morphology makes the word one, and
// the word's own inflections begin with another of its readings, never with
// this one ("wound" /waʊnd/, the past of "wind", beside /wuːnd/ of
// "wounds", "wounded"; "moped" /moʊpt/ beside /moʊpɛd/ of "mopeds").
bool isAnotherVerbsForm(const std::string& word, const Entry& entry, const Dictionaries& dictionaries,
                        const PartOfSpeechCounts& wordnet) {
  if (!wordnet.isFormOfAnotherVerb(word)) return false;
  const std::set<std::string> readings = dictionaries.unstressedReadings(word);
  if (readings.size() < 2) return false;
  std::set<std::string> stems;
  for (const char* ending : {"s", "es", "ed", "ing"}) {
    for (const std::string& inflected : dictionaries.unstressedReadings(word + ending)) {
      for (const std::string& reading : readings) {
        if (inflected.starts_with(reading)) stems.insert(reading);
      }
    }
  }
  return !stems.empty() && stems.count(Dictionaries::unstressed(entry.ipa)) == 0;
}

// A reading that never reads the word alone.
bool isPastOrAnotherVerbsForm(const std::string& word, const Entry& entry, const std::vector<Entry>& entries,
                              const Dictionaries& dictionaries, const PartOfSpeechCounts& wordnet) {
  return isPastReading(entry, entries) || isAnotherVerbsForm(word, entry, dictionaries, wordnet);
}

// A part of speech counts as the reading of the word alone only when it is
// this many times as common as the one of the dictionary's own choice.
constexpr long kClearlyMoreCommon = 3;

// The reading of `word` alone (see the top of this file).
const Entry& chosen(const std::string& word, const std::vector<Entry>& entries, const Dictionaries& dictionaries,
                    const PartOfSpeechCounts& counts) {
  std::vector<const Entry*> candidates;
  for (const Entry& entry : entries) {
    if (!isPastOrAnotherVerbsForm(word, entry, entries, dictionaries, counts)) candidates.push_back(&entry);
  }
  // Festival's edition may hold only such readings of a word whose own
  // reading the full dictionary has.
  if (const auto full = dictionaries.full.find(word); candidates.empty() && full != dictionaries.full.end()) {
    for (const Entry& entry : full->second) {
      if (!isPastOrAnotherVerbsForm(word, entry, full->second, dictionaries, counts)) return entry;
    }
  }
  if (candidates.empty()) return entries.front();
  for (const Entry* entry : candidates) {
    if (entry->pos.empty()) return *entry;
  }
  const Entry& first = *candidates.front();

  // The parts of speech the entries read; an entry that is not the verb's
  // stands for every other part the word has no entry of its own for (the
  // dictionary tags "close" /kloʊs/ a noun, which is its adjective too).
  std::map<Role, long> used;
  for (const Entry* entry : candidates) {
    const Role role = roleOf(entry->pos);
    if (role != Role::none) used[role] = counts.count(word, role);
  }
  if (used.size() < 2) return first;
  std::vector<Role> others;
  for (const Role role : {Role::noun, Role::adjective, Role::adverb}) {
    if (used.count(role) == 0) others.push_back(role);
  }
  std::optional<Role> standIn;
  for (const auto& [role, count] : used) {
    if (role != Role::verb) standIn = standIn ? std::optional<Role>(Role::none) : role;
  }
  if (standIn && *standIn != Role::none) {
    for (const Role role : others) used[*standIn] += counts.count(word, role);
  }

  const Role firstRole = roleOf(first.pos);
  const long firstCount = used.count(firstRole) != 0 ? used[firstRole] : 0;
  for (const auto& [role, count] : used) {
    if (role == firstRole || count < kClearlyMoreCommon * std::max(firstCount, 1L)) continue;
    for (const Entry* entry : candidates) {
      if (roleOf(entry->pos) == role) return *entry;
    }
  }
  return first;
}

const Entry* withRole(const std::vector<Entry>& entries, Role role) {
  for (const Entry& entry : entries) {
    if (roleOf(entry.pos) == role) return &entry;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::cerr << "usage: " << argv[0]
              << " <cmudict text> <cmudict.out> <cmulex.scm> <aux template.json> <wordnet folder> <lexicon.zz>"
                 " <aux.json>\n";
    return 2;
  }
  try {
    Dictionaries dictionaries;
    Dictionary& entries = dictionaries.festival;
    {
      const std::string dictionary = readFile(argv[2]);
      Reader reader(dictionary);
      while (const std::optional<Node> node = reader.next()) addEntry(*node, entries);
    }
    {
      const std::string addenda = readFile(argv[3]);
      Reader reader(addenda);
      while (const std::optional<Node> node = reader.next()) collectAddenda(*node, entries);
    }
    if (entries.size() < 100000) throw std::runtime_error("only " + std::to_string(entries.size()) + " entries read");
    dictionaries.full = readFullDictionary(argv[1]);
    if (dictionaries.full.size() < 100000) {
      throw std::runtime_error("only " + std::to_string(dictionaries.full.size()) + " words read from " + argv[1]);
    }
    for (const auto& [word, readings] : dictionaries.full) entries.try_emplace(word, readings);
    const PartOfSpeechCounts counts(argv[5]);

    std::string lexicon;
    std::string homographs;
    std::string letters;
    for (const auto& [word, list] : entries) {
      lexicon += word + "\t" + chosen(word, list, dictionaries, counts).ipa + "\n";
      std::vector<std::string> readings;
      for (const Role role : {Role::noun, Role::verb, Role::past}) {
        if (const Entry* entry = withRole(list, role)) {
          readings.push_back(jsonString(homographKey(role)) + ": " + jsonString(entry->ipa));
        }
      }
      // The dictionary's main reading, when the lexicon leaves it to another
      // verb's form, serves the past-tense contexts ("has wound").
      const Entry* otherVerbsForm = nullptr;
      if (withRole(list, Role::past) == nullptr && isAnotherVerbsForm(word, list.front(), dictionaries, counts)) {
        otherVerbsForm = &list.front();
      }
      if (otherVerbsForm != nullptr) {
        readings.push_back(jsonString(homographKey(Role::past)) + ": " + jsonString(otherVerbsForm->ipa));
      }
      if (readings.size() >= 2 || otherVerbsForm != nullptr) {
        if (!homographs.empty()) homographs += ",\n";
        homographs += "    " + jsonString(word) + ": {";
        for (std::size_t i = 0; i < readings.size(); ++i) homographs += (i > 0 ? ", " : "") + readings[i];
        homographs += "}";
      }
      const Entry* noun = withRole(list, Role::noun);
      if (word.size() == 1 && word[0] >= 'a' && word[0] <= 'z') {
        const Entry& name = word == "a" && noun != nullptr ? *noun : chosen(word, list, dictionaries, counts);
        if (!letters.empty()) letters += ",\n";
        letters += "    " + jsonString(word) + ": " + jsonString(name.ipa);
      }
    }
    writeFile(argv[6], deflateRaw(lexicon));

    std::string aux = readFile(argv[4]);
    const std::size_t close = aux.rfind('}');
    if (close == std::string::npos) throw std::runtime_error(std::string(argv[4]) + " holds no JSON object");
    aux = aux.substr(0, close);
    while (!aux.empty() && (aux.back() == '\n' || aux.back() == ' ')) aux.pop_back();
    aux += ",\n  \"homographs\": {\n" + homographs + "\n  },\n  \"letters\": {\n" + letters + "\n  }\n}\n";
    writeFile(argv[7], aux);
  } catch (const std::exception& error) {
    std::cerr << argv[0] << ": " << error.what() << "\n";
    return 1;
  }
  return 0;
}

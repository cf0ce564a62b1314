#include "kestrelvox/asr/parakeet/sliding_window/ctc/arpa_word_tables.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

namespace kestrelvox {
namespace {

// Bytes in memory order, the first lowest.
std::uint64_t load64(const char* at) {
  std::uint64_t bytes = 0;
  std::memcpy(&bytes, at, sizeof bytes);
  if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap64(bytes);
  return bytes;
}

std::uint32_t load32(const char* at) {
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, at, sizeof bytes);
  if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap32(bytes);
  return bytes;
}

// a == b for words that are mostly a few bytes long, without a call.
inline bool sameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const std::size_t size = a.size();
  if (size >= 8) {
    for (std::size_t offset = 0; offset + 8 < size; offset += 8) {
      if (load64(a.data() + offset) != load64(b.data() + offset)) return false;
    }
    return load64(a.data() + size - 8) == load64(b.data() + size - 8);
  }
  if (size >= 4) {
    return load32(a.data()) == load32(b.data()) && load32(a.data() + size - 4) == load32(b.data() + size - 4);
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

[[noreturn]] void throwTooMany() { throw std::length_error("ARPA language model: too many words or pairs"); }

}  // namespace

// --- ARPAWordHash

std::uint32_t ARPAWordHash::of(std::string_view word) {
  ARPAWordHash hash;
  const char* at = word.data();
  std::size_t left = word.size();
  for (; left >= 8; at += 8, left -= 8) hash.add(load64(at));
  // The last bytes without reading past them: two overlapping 4-byte loads,
  // or one byte at a time.
  if (left >= 4) {
    hash.add(std::uint64_t{load32(at)} | (std::uint64_t{load32(at + left - 4)} << (8 * (left - 4))));
  } else if (left > 0) {
    std::uint64_t block = 0;
    for (std::size_t i = 0; i < left; ++i) block |= std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
    hash.add(block);
  }
  return hash.finish(word.size());
}

// --- ARPAWordIds

namespace {

std::size_t roundedTo8(std::size_t bytes) { return (bytes + 7) / 8 * 8; }

}  // namespace

inline std::size_t ARPAWordIds::probe(std::string_view word, std::uint32_t hash) const {
  const Slot* slots = this->slots();
  const std::size_t mask = slotCount_ - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const Slot& taken = slots[slot];
    if (taken.record == 0 || (taken.hash == hash && sameWord(recordWord(taken.record - 1), word))) return slot;
  }
}

void ARPAWordIds::swap(ARPAWordIds& other) noexcept {
  std::swap(payloadBytes_, other.payloadBytes_);
  std::swap(size_, other.size_);
  std::swap(slotCount_, other.slotCount_);
  std::swap(wordCapacity_, other.wordCapacity_);
  std::swap(charCapacity_, other.charCapacity_);
  std::swap(charsUsed_, other.charsUsed_);
  std::swap(recordsAt_, other.recordsAt_);
  std::swap(payloadsAt_, other.payloadsAt_);
  std::swap(charsAt_, other.charsAt_);
  block_.swap(other.block_);
}

std::uint32_t ARPAWordIds::find(std::string_view word, std::uint32_t hash) const {
  if (slotCount_ == 0) return none;
  const Slot& slot = slots()[probe(word, hash)];
  if (slot.record == 0) return none;
  std::uint32_t id = 0;
  std::memcpy(&id, bytes() + charsAt_ + slot.record - 1, 4);
  return id;
}

std::uint32_t ARPAWordIds::intern(std::string_view word, std::uint32_t hash, bool& added) {
  if (slotCount_ != 0) {
    const Slot& slot = slots()[probe(word, hash)];
    if (slot.record != 0) {
      added = false;
      std::uint32_t id = 0;
      std::memcpy(&id, bytes() + charsAt_ + slot.record - 1, 4);
      return id;
    }
  }
  added = true;
  return add(word, hash);
}

std::uint32_t ARPAWordIds::add(std::string_view word, std::uint32_t hash) {
  if (size_ >= none - 1 || word.size() >= none - recordHeader - 1 - charsUsed_) throwTooMany();
  const std::size_t need = recordHeader + word.size();
  if (size_ + 1 > wordCapacity_ || charsUsed_ + need > charCapacity_) {
    grow(std::max({wordCapacity_ * 2, size_ + 1, std::size_t{16}}),
         std::max({charCapacity_ * 2, charsUsed_ + need, std::size_t{256}}));
  }
  const auto id = static_cast<std::uint32_t>(size_);
  const auto record = static_cast<std::uint32_t>(charsUsed_);
  const auto length = static_cast<std::uint32_t>(word.size());
  char* chars = bytes() + charsAt_ + record;
  std::memcpy(chars, &id, 4);
  std::memcpy(chars + 4, &length, 4);
  std::memcpy(chars + recordHeader, word.data(), word.size());
  std::memcpy(bytes() + recordsAt_ + 4 * std::size_t{id}, &record, 4);
  // The payload's bytes are still the zeros the block was made with.
  slots()[probe(word, hash)] = Slot{hash, record + 1};
  ++size_;
  charsUsed_ += need;
  return id;
}

void ARPAWordIds::reserve(std::size_t words, std::size_t wordBytes) {
  const std::size_t charBytes = words * recordHeader + wordBytes;
  if (words > wordCapacity_ || charBytes > charCapacity_) {
    grow(std::max(words, wordCapacity_), std::max(charBytes, charCapacity_));
  }
}

void ARPAWordIds::grow(std::size_t words, std::size_t charBytes) {
  if (words >= none || charBytes >= none) throwTooMany();
  // At most three slots in four taken keeps probe runs short and the slots
  // small enough to stay in the cache.
  std::size_t slotCount = std::max<std::size_t>(slotCount_, 16);
  while (words * 4 > slotCount * 3) slotCount *= 2;
  const std::size_t recordsAt = slotCount * sizeof(Slot);
  const std::size_t payloadsAt = recordsAt + roundedTo8(words * 4);
  const std::size_t charsAt = payloadsAt + roundedTo8(words * payloadBytes_);
  ARPABlock block((charsAt + roundedTo8(charBytes)) / 8);
  char* target = reinterpret_cast<char*>(block.data());
  if (size_ > 0) {
    std::memcpy(target + recordsAt, bytes() + recordsAt_, size_ * 4);
    std::memcpy(target + payloadsAt, bytes() + payloadsAt_, size_ * payloadBytes_);
    std::memcpy(target + charsAt, bytes() + charsAt_, charsUsed_);
  }
  auto* slots = reinterpret_cast<Slot*>(target);
  for (std::size_t old = 0; old < slotCount_; ++old) {
    const Slot& taken = this->slots()[old];
    if (taken.record == 0) continue;
    std::size_t slot = taken.hash & (slotCount - 1);
    while (slots[slot].record != 0) slot = (slot + 1) & (slotCount - 1);
    slots[slot] = taken;
  }
  block_ = std::move(block);
  slotCount_ = slotCount;
  wordCapacity_ = words;
  charCapacity_ = charBytes;
  recordsAt_ = recordsAt;
  payloadsAt_ = payloadsAt;
  charsAt_ = charsAt;
}

// --- ARPAWordTable

std::uint32_t ARPAWordTable::position(std::string_view word) const {
  const std::uint32_t id = ids_.find(word);
  return id == ARPAWordIds::none ? static_cast<std::uint32_t>(size()) : id;
}

ARPAEntry& ARPAWordTable::at(std::string_view word) {
  return const_cast<ARPAEntry&>(std::as_const(*this).at(word));
}

const ARPAEntry& ARPAWordTable::at(std::string_view word) const {
  const std::uint32_t id = ids_.find(word);
  if (id == ARPAWordIds::none) throw std::out_of_range("ARPA word table: no entry for the word");
  return entry(id);
}

ARPAEntry& ARPAWordTable::operator[](std::string_view word) {
  bool added = false;
  const std::uint32_t id = ids_.intern(word, added);
  if (added) new (ids_.payload(id)) ARPAEntry{};
  return entry(id);
}

bool ARPAWordTable::insert_or_assign(std::string_view word, const ARPAEntry& entry) {
  bool added = false;
  const std::uint32_t id = ids_.intern(word, added);
  new (ids_.payload(id)) ARPAEntry(entry);
  return added;
}

void ARPAWordTable::reserve(std::size_t words) {
  ids_.reserve(words, words * 12);  // a guess; the block grows past it as it must
}

bool operator==(const ARPAWordTable& a, const ARPAWordTable& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](const auto& item) {
    const auto found = b.find(item.first);
    return found != b.end() && found->second == item.second;
  });
}

// --- ARPABigramTable

void ARPABigramTable::swap(ARPABigramTable& other) noexcept {
  words_.swap(other.words_);
  pairs_.swap(other.pairs_);
  std::swap(rowCount_, other.rowCount_);
  std::swap(pairCount_, other.pairCount_);
  std::swap(tailRow_, other.tailRow_);
}

void ARPABigramTable::throwMissing() { throw std::out_of_range("ARPA bigram table: no entry for the word"); }

std::uint32_t ARPABigramTable::rowId(std::string_view first) const {
  const std::uint32_t id = words_.find(first);
  return id != ARPAWordIds::none && span(id).present ? id : ARPAWordIds::none;
}

ARPABigramTable::Row<false> ARPABigramTable::at(std::string_view first) {
  const std::uint32_t id = rowId(first);
  if (id == ARPAWordIds::none) throwMissing();
  return {this, id};
}

ARPABigramTable::Row<true> ARPABigramTable::at(std::string_view first) const {
  const std::uint32_t id = rowId(first);
  if (id == ARPAWordIds::none) throwMissing();
  return {this, id};
}

ARPABigramTable::Row<false> ARPABigramTable::operator[](std::string_view first) { return {this, rowFor(first)}; }

std::uint32_t ARPABigramTable::rowFor(std::string_view first) {
  const std::uint32_t id = intern(first, ARPAWordHash::of(first));
  Span& span = this->span(id);
  if (!span.present) {
    trimTail();
    if (pairs_.size() >= ARPAWordIds::none) throwTooMany();
    span = Span{static_cast<std::uint32_t>(pairs_.size()), 0, 0, true};
    ++rowCount_;
  }
  return id;
}

const ARPAEntry* ARPABigramTable::find(std::string_view first, std::string_view second) const {
  const std::uint32_t id = rowId(first);
  if (id == ARPAWordIds::none) return nullptr;
  const Pair* pair = locate(id, second);
  return pair == nullptr ? nullptr : &pair->entry;
}

inline std::uint32_t ARPABigramTable::intern(std::string_view word, std::uint32_t hash) {
  bool added = false;
  const std::uint32_t id = words_.intern(word, hash, added);
  if (added) new (words_.payload(id)) Span{};
  return id;
}

const ARPABigramTable::Pair* ARPABigramTable::locate(std::uint32_t first, std::string_view second) const {
  const Span& span = this->span(first);
  if (span.size == 0) return nullptr;
  const std::uint32_t id = words_.find(second);
  if (id == ARPAWordIds::none) return nullptr;
  const Pair* begin = pairs_.data() + span.begin;
  const Pair* end = begin + span.size;
  const Pair* found = std::lower_bound(begin, end, id, [](const Pair& pair, std::uint32_t key) { return pair.second < key; });
  return found != end && found->second == id ? found : nullptr;
}

std::pair<ARPAEntry&, bool> ARPABigramTable::assign(std::uint32_t first, std::string_view second,
                                                    std::uint32_t hash, const ARPAEntry* entry) {
  const std::uint32_t id = intern(second, hash);
  Span& span = this->span(first);
  Pair* begin = pairs_.data() + span.begin;
  Pair* found = begin + span.size;
  if (entry != nullptr && span.size < span.capacity && (span.size == 0 || found[-1].second < id)) {
    // The pair goes after the others, into room the run has.
    *found = Pair{id, *entry};
    ++span.size;
    ++pairCount_;
    return {found->entry, true};
  }
  if (span.size > 0 && found[-1].second >= id) {
    found = std::lower_bound(begin, found, id, [](const Pair& pair, std::uint32_t key) { return pair.second < key; });
  }
  if (found != begin + span.size && found->second == id) {
    if (entry != nullptr) found->entry = *entry;
    return {found->entry, false};
  }
  const std::size_t offset = static_cast<std::size_t>(found - begin);
  if (span.size == span.capacity) makeRoom(first);
  begin = pairs_.data() + span.begin;
  if (offset < span.size) std::memmove(begin + offset + 1, begin + offset, (span.size - offset) * sizeof(Pair));
  begin[offset] = Pair{id, entry != nullptr ? *entry : ARPAEntry{}};
  ++span.size;
  ++pairCount_;
  return {begin[offset].entry, true};
}

void ARPABigramTable::numberWordsAs(const ARPAWordTable& vocabulary) {
  std::size_t wordBytes = 0;
  for (const auto& item : vocabulary) wordBytes += item.first.size();
  words_.reserve(vocabulary.size(), wordBytes);
  for (const auto& item : vocabulary) intern(item.first, ARPAWordHash::of(item.first));
}

void ARPABigramTable::makeRoom(std::uint32_t row) {
  Span& span = this->span(row);
  if (span.begin + span.capacity == pairs_.size()) {
    // The last run in the array grows in place: a file that lists each first
    // word's pairs together fills the array without gaps. The array's own
    // room is taken in steps, the run's share of it as it comes.
    if (pairs_.size() >= ARPAWordIds::none - 1) throwTooMany();
    const std::size_t step = std::max<std::size_t>(1, std::min<std::size_t>(pairs_.capacity() - pairs_.size(), 64));
    pairs_.resize(pairs_.size() + step);
    span.capacity += static_cast<std::uint32_t>(step);
    tailRow_ = row;
    return;
  }
  // Runs left behind by moved rows are reclaimed once they outweigh the pairs.
  if (pairs_.size() - pairCount_ > pairCount_) {
    compact();
    if (span.begin + span.capacity == pairs_.size()) return makeRoom(row);
  }
  const std::size_t capacity = std::max<std::size_t>(4, std::size_t{span.size} * 2);
  const std::size_t begin = pairs_.size();
  if (begin + capacity >= ARPAWordIds::none) throwTooMany();
  pairs_.resize(begin + capacity);
  std::copy_n(pairs_.begin() + span.begin, span.size, pairs_.begin() + static_cast<std::ptrdiff_t>(begin));
  span.begin = static_cast<std::uint32_t>(begin);
  span.capacity = static_cast<std::uint32_t>(capacity);
  tailRow_ = row;
}

void ARPABigramTable::trimTail() {
  if (tailRow_ == ARPAWordIds::none) return;
  Span& span = this->span(tailRow_);
  if (span.begin + span.capacity == pairs_.size()) {
    pairs_.resize(span.begin + span.size);
    span.capacity = span.size;
  }
  tailRow_ = ARPAWordIds::none;
}

void ARPABigramTable::compact() {
  ARPAArray<Pair> packed;
  packed.reserve(pairCount_);
  for (std::uint32_t id = 0; id < words_.size(); ++id) {
    Span& span = this->span(id);
    if (!span.present) continue;
    const std::size_t begin = packed.size();
    packed.insert(packed.end(), pairs_.begin() + span.begin, pairs_.begin() + span.begin + span.size);
    span.begin = static_cast<std::uint32_t>(begin);
    span.capacity = span.size;
  }
  pairs_ = std::move(packed);
  tailRow_ = ARPAWordIds::none;
}

bool ARPABigramTable::sameRows(Row<true> a, Row<true> b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](const auto& item) {
    const Pair* pair = b.table_->locate(b.first_, item.first);
    return pair != nullptr && pair->entry == item.second;
  });
}

bool operator==(const ARPABigramTable& a, const ARPABigramTable& b) {
  if (a.rowCount_ != b.rowCount_ || a.pairCount_ != b.pairCount_) return false;
  return std::all_of(a.begin(), a.end(), [&](const auto& row) {
    const std::uint32_t id = b.rowId(row.first);
    return id != ARPAWordIds::none && ARPABigramTable::sameRows(row.second, ARPABigramTable::Row<true>(&b, id));
  });
}

}  // namespace kestrelvox

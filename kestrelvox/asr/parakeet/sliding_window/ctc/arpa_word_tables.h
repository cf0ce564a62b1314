#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/sys/huge_page_allocator.h"

// The tables of an ARPA language model. They behave as maps keyed by word
// (and, for bigrams, by first word, then second word), but keep every word
// once in a shared character buffer and every entry in flat arrays, so a
// model of millions of n-grams loads without an allocation per entry and
// scores without allocating.
namespace kestrelvox {

struct ARPALanguageModel;

struct ARPAEntry {
  float logProb = 0;  // natural logarithm
  float backoff = 0;  // natural logarithm; 0 when the file gives none
  bool operator==(const ARPAEntry&) const = default;
};

// The tables' arrays, which reach many megabytes for large models.
template <typename T>
using ARPAArray = std::vector<T, platform::sys::HugePageAllocator<T>>;
// A word table's one block: backed by huge pages from a quarter of one on,
// where a few hundred faults of ordinary pages would cost more than the
// rest of the huge page is worth.
using ARPABlock = std::vector<std::uint64_t, platform::sys::HugePageAllocator<std::uint64_t, (512u << 10)>>;

// Gives `->` to iterators whose elements are made on the fly.
template <typename Reference>
struct ARPAArrowProxy {
  Reference value;
  const Reference* operator->() const { return &value; }
};

// The hash of a word, fed its bytes as 64-bit blocks (the first byte lowest,
// the last block filled up with zero bytes), so that a reader that scans a
// word in such blocks can hash it on the way.
class ARPAWordHash {
 public:
  void add(std::uint64_t block) {
    state_ = (state_ ^ block) * 0xff51afd7ed558ccdull;
    state_ ^= state_ >> 32;
  }
  std::uint32_t finish(std::size_t size) const {
    std::uint64_t hash = state_ ^ size;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ull;
    hash ^= hash >> 33;
    return static_cast<std::uint32_t>(hash);
  }
  static std::uint32_t of(std::string_view word);

 private:
  std::uint64_t state_ = 0x9e3779b97f4a7c15ull;
};

// Words numbered densely in the order they were first added, each with a
// few bytes of the owner's (its payload). Everything lives in one block -
// the hash slots, where each word's record starts, the payloads and the
// records - so that a table of tens of thousands of words takes a handful of
// page faults to fill, not hundreds.
class ARPAWordIds {
 public:
  static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

  // `payloadBytes` is a multiple of 4; a new word's payload is zero bytes.
  explicit ARPAWordIds(std::size_t payloadBytes) : payloadBytes_(payloadBytes) {}
  ARPAWordIds(const ARPAWordIds&) = default;
  ARPAWordIds& operator=(const ARPAWordIds&) = default;
  // The words move; the source is left without any.
  ARPAWordIds(ARPAWordIds&& other) noexcept : ARPAWordIds(other.payloadBytes_) { swap(other); }
  ARPAWordIds& operator=(ARPAWordIds&& other) noexcept {
    ARPAWordIds moved(std::move(other));
    swap(moved);
    return *this;
  }
  void swap(ARPAWordIds& other) noexcept;

  std::size_t size() const { return size_; }
  // The word's id, or `none`; `hash` is ARPAWordHash::of(word).
  std::uint32_t find(std::string_view word) const { return find(word, ARPAWordHash::of(word)); }
  std::uint32_t find(std::string_view word, std::uint32_t hash) const;
  // The word's id, adding the word when it is new (`added` tells).
  std::uint32_t intern(std::string_view word, bool& added) { return intern(word, ARPAWordHash::of(word), added); }
  std::uint32_t intern(std::string_view word, std::uint32_t hash, bool& added);
  std::string_view word(std::uint32_t id) const { return recordWord(recordOf(id)); }
  // The word's payload; valid until the next word is added.
  void* payload(std::uint32_t id) { return bytes() + payloadsAt_ + id * payloadBytes_; }
  const void* payload(std::uint32_t id) const { return bytes() + payloadsAt_ + id * payloadBytes_; }
  // Room for this many words in all, of this many bytes.
  void reserve(std::size_t words, std::size_t wordBytes);
  // Asks for the slot a look-up of this hash reads first.
  void prefetch(std::uint32_t hash) const {
    if (slotCount_ != 0) __builtin_prefetch(&slots()[hash & (slotCount_ - 1)]);
  }

 private:
  // A word's hash and where its record starts, plus one (0 for a free slot).
  // A record is the word's id and length (4 bytes each), then its bytes, so a
  // look-up touches the slot and the record and nothing else.
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t record = 0;
  };
  static constexpr std::size_t recordHeader = 8;

  char* bytes() { return reinterpret_cast<char*>(block_.data()); }
  const char* bytes() const { return reinterpret_cast<const char*>(block_.data()); }
  const Slot* slots() const { return reinterpret_cast<const Slot*>(block_.data()); }
  Slot* slots() { return reinterpret_cast<Slot*>(block_.data()); }
  std::uint32_t recordOf(std::uint32_t id) const {
    std::uint32_t record = 0;
    std::memcpy(&record, bytes() + recordsAt_ + 4 * std::size_t{id}, 4);
    return record;
  }
  std::string_view recordWord(std::uint32_t record) const {
    std::uint32_t length = 0;
    std::memcpy(&length, bytes() + charsAt_ + record + 4, 4);
    return {bytes() + charsAt_ + record + recordHeader, length};
  }
  std::uint32_t add(std::string_view word, std::uint32_t hash);
  // The slot that holds the word, or the free slot where it belongs.
  std::size_t probe(std::string_view word, std::uint32_t hash) const;
  // Moves everything into a block with room for these many.
  void grow(std::size_t words, std::size_t charBytes);

  std::size_t payloadBytes_;
  std::size_t size_ = 0;
  std::size_t slotCount_ = 0;  // a power of two, or 0
  std::size_t wordCapacity_ = 0;
  std::size_t charCapacity_ = 0;
  std::size_t charsUsed_ = 0;
  // Byte offsets in the block: the slots come first.
  std::size_t recordsAt_ = 0;
  std::size_t payloadsAt_ = 0;
  std::size_t charsAt_ = 0;
  ARPABlock block_;
};

// Word to entry, like an unordered map; iterates in the order words were
// added. A reference to an entry stays valid until the next word is added.
class ARPAWordTable {
 public:
  template <bool Const>
  class Iterator {
   public:
    using Table = std::conditional_t<Const, const ARPAWordTable, ARPAWordTable>;
    using reference = std::pair<std::string_view, std::conditional_t<Const, const ARPAEntry&, ARPAEntry&>>;
    using value_type = reference;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::forward_iterator_tag;

    Iterator() = default;
    Iterator(Table* table, std::uint32_t id) : table_(table), id_(id) {}
    operator Iterator<true>() const { return {table_, id_}; }  // NOLINT: as a map's iterator converts

    reference operator*() const { return {table_->ids_.word(id_), table_->entry(id_)}; }
    ARPAArrowProxy<reference> operator->() const { return {**this}; }
    Iterator& operator++() {
      ++id_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++id_;
      return before;
    }
    bool operator==(const Iterator& other) const { return id_ == other.id_; }

   private:
    Table* table_ = nullptr;
    std::uint32_t id_ = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.size() == 0; }
  bool contains(std::string_view word) const { return ids_.find(word) != ARPAWordIds::none; }
  iterator find(std::string_view word) { return {this, position(word)}; }
  const_iterator find(std::string_view word) const { return {this, position(word)}; }
  // Throws std::out_of_range when the word has no entry.
  ARPAEntry& at(std::string_view word);
  const ARPAEntry& at(std::string_view word) const;
  // The word's entry, added as {0, 0} when the word has none.
  ARPAEntry& operator[](std::string_view word);
  // Sets the word's entry; true when the word was added.
  bool insert_or_assign(std::string_view word, const ARPAEntry& entry);
  void reserve(std::size_t words);

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, static_cast<std::uint32_t>(size())}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, static_cast<std::uint32_t>(size())}; }

  // The same words with the same entries, in whatever order they were added.
  friend bool operator==(const ARPAWordTable& a, const ARPAWordTable& b);

 private:
  std::uint32_t position(std::string_view word) const;
  ARPAEntry& entry(std::uint32_t id) { return *static_cast<ARPAEntry*>(ids_.payload(id)); }
  const ARPAEntry& entry(std::uint32_t id) const { return *static_cast<const ARPAEntry*>(ids_.payload(id)); }

  ARPAWordIds ids_{sizeof(ARPAEntry)};  // each word's entry is its payload
};

// First word to a row of second words and their entries, like an unordered
// map of unordered maps. The pairs of all rows share one array in which each
// row is a run sorted by second word id; a row that outgrows its run moves to
// the end of the array. Rows iterate in the order their first words were
// added, the pairs of a row in an unspecified order. A reference to an entry
// stays valid until the next pair is added.
class ARPABigramTable {
  struct Pair {
    std::uint32_t second;
    ARPAEntry entry;
  };

 public:
  // The pairs of one first word, viewed in the table (a small value that
  // stays valid as long as the table does).
  template <bool Const>
  class Row {
   public:
    using Table = std::conditional_t<Const, const ARPABigramTable, ARPABigramTable>;
    using EntryReference = std::conditional_t<Const, const ARPAEntry&, ARPAEntry&>;

    class Iterator {
     public:
      using reference = std::pair<std::string_view, EntryReference>;
      using value_type = reference;
      using difference_type = std::ptrdiff_t;
      using iterator_category = std::input_iterator_tag;
      using iterator_concept = std::forward_iterator_tag;

      Iterator() = default;
      Iterator(Table* table, std::size_t at) : table_(table), at_(at) {}
      reference operator*() const {
        auto& pair = table_->pairs_[at_];
        return {table_->words_.word(pair.second), pair.entry};
      }
      ARPAArrowProxy<reference> operator->() const { return {**this}; }
      Iterator& operator++() {
        ++at_;
        return *this;
      }
      Iterator operator++(int) {
        Iterator before = *this;
        ++at_;
        return before;
      }
      bool operator==(const Iterator& other) const { return at_ == other.at_; }

     private:
      Table* table_ = nullptr;
      std::size_t at_ = 0;
    };
    using iterator = Iterator;
    using const_iterator = Iterator;

    Row() = default;
    Row(Table* table, std::uint32_t first) : table_(table), first_(first) {}
    operator Row<true>() const { return {table_, first_}; }  // NOLINT: as a reference converts to const

    std::size_t size() const { return span().size; }
    bool empty() const { return span().size == 0; }
    bool contains(std::string_view second) const { return table_->locate(first_, second) != nullptr; }
    Iterator find(std::string_view second) const {
      const auto* pair = table_->locate(first_, second);
      return pair == nullptr ? end() : Iterator(table_, static_cast<std::size_t>(pair - table_->pairs_.data()));
    }
    // Throws std::out_of_range when the pair has no entry.
    EntryReference at(std::string_view second) const {
      auto* pair = table_->locate(first_, second);
      if (pair == nullptr) throwMissing();
      return pair->entry;
    }
    // The pair's entry, added as {0, 0} when the pair has none.
    ARPAEntry& operator[](std::string_view second) const
      requires(!Const)
    {
      return table_->assign(first_, second, ARPAWordHash::of(second), nullptr).first;
    }
    // Sets the pair's entry; true when the pair was added.
    bool insert_or_assign(std::string_view second, const ARPAEntry& entry) const
      requires(!Const)
    {
      return table_->assign(first_, second, ARPAWordHash::of(second), &entry).second;
    }

    Iterator begin() const { return {table_, span().begin}; }
    Iterator end() const { return {table_, span().begin + span().size}; }

    // The same second words with the same entries.
    friend bool operator==(const Row& a, const Row& b) { return ARPABigramTable::sameRows(a, b); }

   private:
    friend class ARPABigramTable;
    const auto& span() const { return table_->span(first_); }

    Table* table_ = nullptr;
    std::uint32_t first_ = 0;
  };

  template <bool Const>
  class Iterator {
   public:
    using Table = std::conditional_t<Const, const ARPABigramTable, ARPABigramTable>;
    using reference = std::pair<std::string_view, Row<Const>>;
    using value_type = reference;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::forward_iterator_tag;

    Iterator() = default;
    Iterator(Table* table, std::uint32_t id) : table_(table), id_(id) { skipWordsWithoutRow(); }
    operator Iterator<true>() const { return {table_, id_}; }  // NOLINT: as a map's iterator converts

    reference operator*() const { return {table_->words_.word(id_), Row<Const>(table_, id_)}; }
    ARPAArrowProxy<reference> operator->() const { return {**this}; }
    Iterator& operator++() {
      ++id_;
      skipWordsWithoutRow();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return id_ == other.id_; }

   private:
    void skipWordsWithoutRow() {
      while (table_ != nullptr && id_ < table_->words_.size() && !table_->span(id_).present) ++id_;
    }

    Table* table_ = nullptr;
    std::uint32_t id_ = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  ARPABigramTable() = default;
  ARPABigramTable(const ARPABigramTable&) = default;
  ARPABigramTable& operator=(const ARPABigramTable&) = default;
  // The rows move; the source is left empty.
  ARPABigramTable(ARPABigramTable&& other) noexcept { swap(other); }
  ARPABigramTable& operator=(ARPABigramTable&& other) noexcept {
    ARPABigramTable moved(std::move(other));
    swap(moved);
    return *this;
  }
  void swap(ARPABigramTable& other) noexcept;

  // Rows, as a map's size counts its keys.
  std::size_t size() const { return rowCount_; }
  bool empty() const { return rowCount_ == 0; }
  bool contains(std::string_view first) const { return rowId(first) != ARPAWordIds::none; }
  iterator find(std::string_view first) { return {this, rowIdOrEnd(first)}; }
  const_iterator find(std::string_view first) const { return {this, rowIdOrEnd(first)}; }
  // Throws std::out_of_range when the first word has no row.
  Row<false> at(std::string_view first);
  Row<true> at(std::string_view first) const;
  // The first word's row, added empty when the word has none.
  Row<false> operator[](std::string_view first);
  // The entry of `first` followed by `second`, or null.
  const ARPAEntry* find(std::string_view first, std::string_view second) const;
  // Room for this many pairs in all.
  void reserve(std::size_t pairs) { pairs_.reserve(pairs); }

  iterator begin() { return {this, 0}; }
  iterator end() { return {this, static_cast<std::uint32_t>(words_.size())}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, static_cast<std::uint32_t>(words_.size())}; }

  // The same rows with the same pairs and entries, in whatever order they
  // were added.
  friend bool operator==(const ARPABigramTable& a, const ARPABigramTable& b);

 private:
  friend struct ARPALanguageModel;

  // Numbers the words of `vocabulary` in its order, before any pair is
  // added. Files list the pairs of a row in the order of their unigrams, so
  // the pairs then arrive in increasing order and each one is appended.
  void numberWordsAs(const ARPAWordTable& vocabulary);
  // The first word's row, added when missing, by its word id.
  std::uint32_t rowFor(std::string_view first);

  // Where a word's row lies in pairs_: `size` pairs from `begin`, with room
  // for `capacity`.
  struct Span {
    std::uint32_t begin = 0;
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;
    bool present = false;
  };

  [[noreturn]] static void throwMissing();
  static bool sameRows(Row<true> a, Row<true> b);
  std::uint32_t rowId(std::string_view first) const;
  std::uint32_t rowIdOrEnd(std::string_view first) const {
    const std::uint32_t id = rowId(first);
    return id == ARPAWordIds::none ? static_cast<std::uint32_t>(words_.size()) : id;
  }
  std::uint32_t intern(std::string_view word, std::uint32_t hash);
  const Pair* locate(std::uint32_t first, std::string_view second) const;
  Pair* locate(std::uint32_t first, std::string_view second) {
    return const_cast<Pair*>(std::as_const(*this).locate(first, second));
  }
  // The pair's entry, set to `entry` when given, and whether it was added;
  // `hash` is ARPAWordHash::of(second).
  std::pair<ARPAEntry&, bool> assign(std::uint32_t first, std::string_view second, std::uint32_t hash,
                                     const ARPAEntry* entry);
  void makeRoom(std::uint32_t row);
  Span& span(std::uint32_t id) { return *static_cast<Span*>(words_.payload(id)); }
  const Span& span(std::uint32_t id) const { return *static_cast<const Span*>(words_.payload(id)); }
  // Gives back the room at the end of the array that the last run has
  // beyond its pairs.
  void trimTail();
  void compact();

  ARPAWordIds words_{sizeof(Span)};  // first and second words alike; each word's span is its payload
  ARPAArray<Pair> pairs_;
  std::size_t rowCount_ = 0;
  std::size_t pairCount_ = 0;
  std::uint32_t tailRow_ = ARPAWordIds::none;  // the row whose run may have room at the array's end
};

}  // namespace kestrelvox

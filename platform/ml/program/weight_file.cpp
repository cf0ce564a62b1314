#include "platform/ml/program/weight_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/ml/program/program_error.h"

namespace platform::ml::program {

namespace {

constexpr std::uint32_t kSentinel = 0xDEADBEEF;
constexpr std::uint32_t kStorageVersion = 2;
constexpr std::uint64_t kHeaderSize = 64;
constexpr std::uint64_t kRecordSize = 64;


template <class T>
T readLE(const std::byte* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(std::to_integer<unsigned>(p[i])) << (8 * i));
  return v;
}

void checkHeader(std::span<const std::byte> bytes) {
  if (bytes.size() < kHeaderSize) {
    corrupt("weight file header is truncated (" + std::to_string(bytes.size()) + " of 64 bytes)");
  }
  const auto version = readLE<std::uint32_t>(bytes.data() + 4);
  if (version != kStorageVersion) {
    throw ProgramError(ProgramError::Kind::unsupported, "weight file storage version " + std::to_string(version));
  }
}

}  // namespace

std::shared_ptr<const WeightFile> WeightFile::open(const std::filesystem::path& path) {
  // Non-blocking, so a FIFO in place of the file cannot stall the load.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    corrupt("weight file " + path.filename().string() + " cannot be opened: " + std::strerror(error));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    corrupt("weight file " + path.filename().string() + " is not a readable file");
  }
  std::shared_ptr<WeightFile> file(new WeightFile());
  file->size_ = static_cast<std::size_t>(st.st_size);
  if (file->size_ > 0) {
    void* address = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) {
      const int error = errno;
      ::close(fd);
      corrupt("weight file " + path.filename().string() + " cannot be mapped: " + std::strerror(error));
    }
    // The products read the weights in place, every one of them once per
    // prediction: read from disk through a mapping that asks for huge
    // pages, the file is cached in 2 MB pages and mapped as such, which
    // spares a page fault and a translation miss for each 4 KB of it. Where
    // the system cannot, the advice is ignored.
    ::madvise(address, file->size_, MADV_HUGEPAGE);
    file->mapping_ = address;
    file->data_ = static_cast<const std::byte*>(address);
  }
  ::close(fd);
  checkHeader(file->bytes());
  return file;
}

std::shared_ptr<const WeightFile> WeightFile::fromMemory(std::span<const std::byte> bytes) {
  std::shared_ptr<WeightFile> file(new WeightFile());
  file->data_ = bytes.data();
  file->size_ = bytes.size();
  checkHeader(file->bytes());
  return file;
}

WeightFile::~WeightFile() {
  if (mapping_ != nullptr) ::munmap(mapping_, size_);
}

std::uint32_t WeightFile::blobCount() const { return readLE<std::uint32_t>(data_); }

BlobRecord WeightFile::record(std::uint64_t offset) const {
  const std::string where = "blob record at offset " + std::to_string(offset);
  if (offset < kHeaderSize || offset > size_ || size_ - offset < kRecordSize) {
    corrupt(where + " lies outside the weight file (" + std::to_string(size_) + " bytes)");
  }
  const std::byte* p = data_ + offset;
  if (readLE<std::uint32_t>(p) != kSentinel) corrupt(where + " has no valid sentinel");
  BlobRecord r;
  r.recordOffset = offset;
  r.typeCode = readLE<std::uint32_t>(p + 4);
  r.size = readLE<std::uint64_t>(p + 8);
  r.dataOffset = readLE<std::uint64_t>(p + 16);
  r.paddingBits = readLE<std::uint64_t>(p + 24);
  if (r.dataOffset > size_ || r.size > size_ - r.dataOffset) {
    corrupt(where + ": its " + std::to_string(r.size) + " data bytes at offset " + std::to_string(r.dataOffset) +
            " reach past the end of the weight file (" + std::to_string(size_) + " bytes)");
  }
  const auto type = elementTypeFromBlobCode(r.typeCode);
  if (!type) {
    throw ProgramError(ProgramError::Kind::unsupported,
                       where + " has the unknown weight data type code " + std::to_string(r.typeCode));
  }
  const int bits = bitWidth(*type);
  if (bits < 8) {
    const bool divides = 8 % bits == 0;
    if (r.paddingBits >= 8 || (divides && r.paddingBits % static_cast<unsigned>(bits) != 0) ||
        r.size * 8 < r.paddingBits || (r.size * 8 - r.paddingBits) % static_cast<unsigned>(bits) != 0) {
      corrupt(where + " has an invalid padding of " + std::to_string(r.paddingBits) + " bits for " +
              std::string(toString(*type)));
    }
  } else {
    if (r.paddingBits != 0) corrupt(where + " has padding bits for a whole-byte type");
    if (r.size % static_cast<unsigned>(bits / 8) != 0) {
      corrupt(where + " holds " + std::to_string(r.size) + " bytes, not a whole number of " +
              std::string(toString(*type)) + " elements");
    }
  }
  return r;
}

std::span<const std::byte> WeightFile::data(const BlobRecord& r) const {
  // record() checked the bounds; recheck in case the caller built the record.
  if (r.dataOffset > size_ || r.size > size_ - r.dataOffset) corrupt("blob data lies outside the weight file");
  return {data_ + r.dataOffset, static_cast<std::size_t>(r.size)};
}

std::uint64_t WeightFile::elementCount(const BlobRecord& r, ElementType type) {
  const int bits = bitWidth(type);
  if (bits <= 0) return 0;
  return (r.size * 8 - r.paddingBits) / static_cast<unsigned>(bits);
}

Tensor WeightFile::tensor(std::uint64_t offset, ElementType type, const std::vector<std::int64_t>& shape,
                          const std::shared_ptr<const WeightFile>& self) const {
  const BlobRecord r = record(offset);
  const auto stored = elementTypeFromBlobCode(r.typeCode);
  const std::string where = "blob record at offset " + std::to_string(offset);
  if (!blobCode(type)) {
    throw ProgramError(ProgramError::Kind::unsupported,
                       "constants of type " + std::string(toString(type)) + " cannot be stored in a weight file");
  }
  if (*stored != type) {
    corrupt(where + " holds " + std::string(toString(*stored)) + " data but the program declares " +
            std::string(toString(type)));
  }
  const auto expected = program::elementCount(shape);
  const std::uint64_t count = elementCount(r, type);
  if (!expected || static_cast<std::uint64_t>(*expected) != count) {
    corrupt(where + " holds " + std::to_string(count) + " elements but the program declares " +
            (expected ? std::to_string(*expected) : std::string("an invalid shape")));
  }
  const auto bytes = data(r);
  const int bits = bitWidth(type);
  if (bits < 8) {
    std::vector<std::byte> unpacked(static_cast<std::size_t>(count));
    unpackBits(bytes, bits, isSignedInteger(type), count, unpacked.data());
    return Tensor::owned(type, shape, std::move(unpacked));
  }
  const std::size_t alignment = storageSize(type);
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignment != 0) {
    // The format aligns data to 64 bytes; a file that does not is still read,
    // from an aligned copy.
    return Tensor::owned(type, shape, std::vector<std::byte>(bytes.begin(), bytes.end()));
  }
  return Tensor::borrowed(type, shape, bytes, self);
}

std::vector<std::uint64_t> WeightFile::recordOffsets() const {
  std::vector<std::uint64_t> offsets;
  std::uint64_t offset = kHeaderSize;
  const std::uint32_t count = blobCount();
  while (offsets.size() < count && offset < size_ && size_ - offset >= kRecordSize) {
    const BlobRecord r = record(offset);
    offsets.push_back(offset);
    const std::uint64_t end = r.dataOffset + r.size;  // bounded by size_
    const std::uint64_t next = (end + 63) / 64 * 64;
    if (next <= offset) break;  // a record pointing backwards would loop
    offset = next;
  }
  return offsets;
}

void unpackBits(std::span<const std::byte> packed, int bits, bool isSigned, std::uint64_t count, std::byte* out) {
  const unsigned mask = (1u << bits) - 1u;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t bit = i * static_cast<unsigned>(bits);
    const std::size_t byte = static_cast<std::size_t>(bit / 8);
    const unsigned shift = static_cast<unsigned>(bit % 8);
    unsigned word = std::to_integer<unsigned>(packed[byte]);
    if (shift + static_cast<unsigned>(bits) > 8) word |= std::to_integer<unsigned>(packed[byte + 1]) << 8;
    unsigned value = (word >> shift) & mask;
    if (isSigned && (value & (1u << (bits - 1))) != 0) value |= ~mask;
    out[i] = static_cast<std::byte>(value & 0xFFu);
  }
}

}  // namespace platform::ml::program

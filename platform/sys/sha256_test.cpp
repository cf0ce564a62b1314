#include "platform/sys/sha256.h"

#include <gtest/gtest.h>

#include "platform/sys/files.h"
#include "test_support/base/temporary_directory.h"

namespace platform::sys {
namespace {

const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256Test, PiecesFileAndWholeAgree) {
  Sha256 hash;
  EXPECT_EQ(hash.hexDigest(), kEmptyDigest);
  hash.update("a");
  hash.update("");
  hash.update("bc");
  EXPECT_EQ(hash.hexDigest(), kAbcDigest);
  EXPECT_EQ(hash.hexDigest(), kAbcDigest) << "reading the digest must not end the hashing";
  EXPECT_EQ(hash.byteCount(), 3);
  hash.update("d");
  EXPECT_NE(hash.hexDigest(), kAbcDigest);
  hash.reset();
  EXPECT_EQ(hash.hexDigest(), kEmptyDigest);
  EXPECT_EQ(hash.byteCount(), 0);

  test_support::TemporaryDirectory folder;
  writeFileAtomically(folder / "f", "abcdef");
  Sha256 prefix;
  EXPECT_TRUE(prefix.updateFromFile(folder / "f", 3));
  EXPECT_EQ(prefix.hexDigest(), kAbcDigest);
  EXPECT_FALSE(Sha256().updateFromFile(folder / "f", 7)) << "the file holds fewer bytes";
  EXPECT_FALSE(Sha256().updateFromFile(folder / "missing", 1));
}

}  // namespace
}  // namespace platform::sys

/*
 * Round-trips two ints through an archive in memory and edits the stored bytes to show how the
 * checksum guards a load. StoreInts supplies the closed archive that the tests compare, damage or
 * cut short. A changed byte makes the first read throw until ResealArchive has been run over the
 * bytes.
 */
#include <qennrt/persistence/QeRTArchive.h>

#include "ArchiveReseal.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using qenn_test::ArchiveCrc32;
using qenn_test::kArchiveHeaderBytes;
using qenn_test::ResealArchive;

std::string StoreInts(int a, int b) {
  std::ostringstream out;
  QeRTArchive ar(out);
  ar << a << b;
  ar.Close();
  return out.str();
}

TEST(ArchiveReseal, ChecksumMatchesTheStandardCheckValues) {
  EXPECT_EQ(ArchiveCrc32(""), 0x00000000u);
  EXPECT_EQ(ArchiveCrc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(ArchiveCrc32(std::string(1, '\0')), 0xD202EF8Du);
}

TEST(ArchiveReseal, LeavesAnIntactArchiveUnchanged) {
  const std::string good = StoreInts(1, -2);
  EXPECT_EQ(ResealArchive(good), good);
}

TEST(ArchiveReseal, AChangedArchiveLoadsOnlyAfterResealing) {
  std::string changed = StoreInts(1, 2);
  // One byte precedes the value, hence the + 1. The int was 1, so its other bytes are zero and it
  // becomes exactly 5.
  changed[kArchiveHeaderBytes + 1] = 5;  // the first int's low byte
  {
    std::istringstream in(changed);
    QeRTArchive ar(in);
    int a;
    EXPECT_THROW(ar >> a, QeArchiveError);
  }
  std::istringstream in(ResealArchive(changed));
  QeRTArchive ar(in);
  int a = 0, b = 0;
  ar >> a >> b;
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, 2);
}

TEST(ArchiveReseal, RefusesBytesTooShortToBeAClosedArchive) {
  const std::string good = StoreInts(1, 2);
  EXPECT_THROW(ResealArchive(good.substr(0, 16)), std::invalid_argument);
  EXPECT_NO_THROW(ResealArchive(good.substr(0, 17)));
}

}  // namespace

#include <qennrt/mathla/QeMathLA.h>

#include <gtest/gtest.h>

using QeMathLA::vector;

TEST(VectorSharing, AssignmentSharesStorageUntilRelease) {
  vector<double> b(3);
  b.Fill(1.0);
  {
    vector<double> a;
    a = b;
    EXPECT_EQ(*b.shareCount, 2);
    a.data[0] = 5.0;
    EXPECT_EQ(b.data[0], 5.0);
  }
  EXPECT_EQ(*b.shareCount, 1);
}

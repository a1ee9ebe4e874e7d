// CreateConnection with indices that name no layer: nothing is created, no
// exception, and the network is unchanged (both overloads).
#include <gtest/gtest.h>

#include "NetworkBuilders.h"

namespace {

using nettest::kFull;
using nettest::Kind;

TEST(CreateConnectionIndices, OutOfRangeIndicesCreateNothing) {
  const struct {
    int i, j;
  } cases[] = {{2, 0}, {0, 2}, {-1, 0}, {0, -1}, {7, 7}, {-5, -5}, {1 << 30, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.i) + ", " + std::to_string(c.j));
    CQeNN net;
    nettest::Build(net, {{Kind::Identity, 2}, {Kind::Tanh, 3}}, {{1, 0, kFull}});
    CQeConnection* before = net.GetConnection(1, 0);

    EXPECT_NO_THROW(net.CreateConnection(c.i, c.j, 4, kFull));
    boost::shared_ptr<CQeConnection> conn(new CQeConnection(nullptr, nullptr, 4, kFull));
    EXPECT_NO_THROW(net.CreateConnection(conn, c.i, c.j));
    EXPECT_EQ(conn->GetSink(), nullptr);
    EXPECT_EQ(conn->GetSource(), nullptr);
    EXPECT_EQ(conn.use_count(), 1);

    ASSERT_EQ(net.GetNumLayers(), 2);
    EXPECT_EQ(net.GetConnection(1, 0), before);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        if (i != 1 || j != 0) {
          EXPECT_EQ(net.GetConnection(i, j), nullptr) << i << ", " << j;
        }
  }
  // A network without layers has no valid index at all.
  CQeNN empty;
  empty.EraseLayers();
  EXPECT_NO_THROW(empty.CreateConnection(0, 0, 4, kFull));
  EXPECT_EQ(empty.GetConnection(0, 0), nullptr);
}

}  // namespace

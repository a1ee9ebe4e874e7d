// Text dumps of layers, connections and networks, compared character by
// character.
#include <functional>
#include <iomanip>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeRybLayer.h>
#include <qennrt/elements/CQeSigmoidLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeTagArray.h>

#include "ArchiveCorpus.h"

namespace {

using namespace qenn_test;

// The eight scaling headings as they appear when no scaling is set: an empty vector leaves its
// heading without a value line.
const std::string kEmptyScaling =
    "Input Scaling Multiplier:\n"
    "Input Scaling Bias:\n"
    "Input Inverse Scaling Multiplier:\n"
    "Input Inverse Scaling Bias:\n"
    "Output Scaling Multiplier:\n"
    "Output Scaling Bias:\n"
    "Output Inverse Scaling Multiplier:\n"
    "Output Inverse Scaling Bias:\n";

// The dump is a function, not a finished string, so the object is built and printed inside the
// loop, where the trace already names the case.
struct DumpCase {
  const char* what;
  std::function<std::string()> dump;
  std::string expected;
};

// Prints through operator<<, which gives no width; the expected texts show numbers padded to ten
// characters in that case.
template <class Object>
std::string Streamed(Object& object) {
  std::ostringstream os;
  os << object;
  return os.str();
}

// Calls print() with a chosen width. The width reaches only some of the numbers, as the connection
// cases below show.
template <class Object>
std::string Printed(Object& object, int width) {
  std::ostringstream os;
  object.print(os, width);
  return os.str();
}

// A full 2 x 3 connection between fresh layers, weights 1 .. 6 with signs
// and fractions.
struct Joined {
  // Both layers are declared before the connection because members are built in this order, and
  // the connection's constructor takes their addresses.
  CQeLayer sink{2};
  CQeLayer source{3};
  CQeConnection c;
  explicit Joined(CQeConnection::ConnectionScheme scheme) : c(&sink, &source, 4, scheme) {
    QeMathLA::matrix<double>& w = c.GetWeightMatrix(0);
    const double values[] = {1.0, -2.5, 0.25, 4.0, 5.0, -6.125};
    // The step of 3 is fixed, so the full 2 x 3 matrix ends with w(1, 2) = values[5] = -6.125. A
    // corresponding connection has a single row of two weights and takes just 1.0 and -2.5.
    for (int i = 0; i < w.Rows(); ++i)
      for (int j = 0; j < w.Cols(); ++j) w(i, j) = values[i * 3 + j];
  }
};

TEST(TextDump, EachDumpWritesItsLines) {
  const DumpCase kCases[] = {
      {"layer of 3 PEs through the stream operator",
       [] {
         CQeLayer l(3);
         return Streamed(l);
       },
       "*** Start of CQeLayer ***\n"
       "Number PEs:\t         3\n"
       "*** End of CQeLayer ***\n"},
      {"constant tanh layer with width 4",
       [] {
         // With width 4 the PE count is printed as three spaces and a 2.
         CQeTanhLayer l(2);
         l.SetConstant(true);
         return Printed(l, 4);
       },
       "*** Start of CQeTanhLayer ***\n"
       "Constant\n"
       "Number PEs:\t   2\n"
       "*** End of CQeTanhLayer ***\n"},
      {"sigmoid layer without PEs, reached through its base",
       [] {
         // The static type is the base class, yet the derived name must appear, so the stream
         // operator has to reach the virtual print.
         CQeSigmoidLayer l(0);
         CQeBaseLayer& base = l;
         return Streamed(base);
       },
       "*** Start of CQeSigmoidLayer ***\n"
       "Number PEs:\t         0\n"
       "*** End of CQeSigmoidLayer ***\n"},
      {"base layer part alone",
       [] {
         // The qualified calls print the base part without the start and end lines. Two layers are
         // printed but one line is expected: a layer that is not constant adds nothing.
         CQeLayer constant(1);
         constant.SetConstant(true);
         CQeLayer plain(1);
         std::ostringstream os;
         constant.CQeBaseLayer::print(os, 10);
         plain.CQeBaseLayer::print(os, 10);
         return os.str();
       },
       "Constant\n"},
      {"Ryb layer with the default coefficients",
       [] {
         // The coefficients come after the end line, padded to ten and with no line break between
         // the two.
         CQeRybLayer l(1, 1.1, -1.0);
         return Streamed(l);
       },
       "*** Start of CQeRybLayer ***\n"
       "Number PEs:\t         1\n"
       "*** End of CQeRybLayer ***\n"
       "Linear Coeff:\t       1.1Non-linear Coeff:\t        -1\n"},
      {"full connection without flags",
       [] {
         Joined j(CQeConnection::FullConnection);
         j.c.SetRegularizationFactor(0.5);
         return Streamed(j.c);
       },
       "*** Start of Connection ***\n"
       "Regularization:\t       0.5\n"
       "Current Weights:\n"
       "         1\t      -2.5\t      0.25\n"
       "         4\t         5\t    -6.125\n"
       "*** End of Connection ***\n"},
      {"full connection with flags, width 3",
       [] {
         // Width 3 applies to the regularization factor alone; weights and flags stay at ten. The
         // first row of flags shares the line of its heading, and flag (1, 2) is the last number
         // of the second row. The case above sets no flag and so has no such block.
         Joined j(CQeConnection::FullConnection);
         j.c.SetConnectionFlag(1, 2, CQeConnection::NotConnected);
         return Printed(j.c, 3);
       },
       "*** Start of Connection ***\n"
       "Regularization:\t  0\n"
       "Current Weights:\n"
       "         1\t      -2.5\t      0.25\n"
       "         4\t         5\t    -6.125\n"
       "Connection Flags:         0\t         0\t         0\n"
       "         0\t         0\t         1\n"
       "*** End of Connection ***\n"},
      {"corresponding connection with flags",
       [] {
         // The flags have the shape of the weights, here one row of two, so flag (0, 0) is the
         // first number.
         Joined j(CQeConnection::CorrespondingConnection);
         j.c.SetConnectionFlag(0, 0, CQeConnection::NotConnected);
         return Streamed(j.c);
       },
       "*** Start of Connection ***\n"
       "Corresponding Connections\n"
       "Regularization:\t         0\n"
       "Current Weights:\n"
       "         1\t      -2.5\n"
       "Connection Flags:         1\t         0\n"
       "*** End of Connection ***\n"},
      {"connection without endpoints",
       [] {
         // Without endpoints there is no weight matrix to print, but the heading still appears.
         CQeConnection c;
         return Streamed(c);
       },
       "*** Start of Connection ***\n"
       "Regularization:\t         0\n"
       "Current Weights:\n"
       "*** End of Connection ***\n"},
      {"network without layers, width 40: empty vectors leave no padding",
       [] {
         // No number in this dump takes the width: the sample period and the layer count are
         // printed unpadded.
         CQeNN net;
         return Printed(net, 40);
       },
       "*** Start of CQeNN ***\n"
       "Sample Period: 60\n"
       "Tag Array\n" +
           kEmptyScaling +
           "Number of Layers:\t0\n"
           "*** End of CQeNN ***\n"},
  };
  for (const DumpCase& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.dump(), c.expected);
  }
}

TEST(TextDump, NetworkDumpsTagsScalingLayersAndConnections) {
  CQeNN net;
  AddLayer(net, new CQeLayer(2));
  AddLayer(net, new CQeTanhLayer(1))->SetConstant(true);
  // The destination index comes first, then the source. The weights have a row per destination PE
  // and a column per source PE, here 1 x 2.
  net.CreateConnection(1, 0, 2, CQeConnection::FullConnection);
  net.GetConnectionMatrix(1, 0, 0)(0, 0) = 0.5;
  net.GetConnectionMatrix(1, 0, 0)(0, 1) = -1.0;
  QeMathLA::vector<double> mult = Vec({2.0, 4.0});
  QeMathLA::vector<double> bias = Vec({1.0, 0.0});
  // The inverse scaling is derived from these values: the multiplier is 1 / mult and the bias is
  // -bias / mult. For the first input that gives 0.5 and -0.5, for the second 0.25 and a negative
  // zero, which prints as -0.
  net.SetInputScaling(mult, bias);
  AddTags(net, {"A", "B"});
  net.SetPeriod(5);
  // Marks the network only: layer 0 is still dumped without a "Constant" line.
  net.SetConstant(true);

  // Connection indices and the connection take the width; layers take 10.
  EXPECT_EQ(Printed(net, 4),
            "*** Start of CQeNN ***\n"
            "Constant\n"
            "Sample Period: 5\n"
            "Tag Array\n"
            "A\n"
            "B\n"
            "Input Scaling Multiplier:\n"
            "         2\t         4\n"
            "Input Scaling Bias:\n"
            "         1\t         0\n"
            "Input Inverse Scaling Multiplier:\n"
            "       0.5\t      0.25\n"
            "Input Inverse Scaling Bias:\n"
            "      -0.5\t        -0\n"
            "Output Scaling Multiplier:\n"
            "Output Scaling Bias:\n"
            "Output Inverse Scaling Multiplier:\n"
            "Output Inverse Scaling Bias:\n"
            "Number of Layers:\t2\n"
            "Layer 0\n"
            "*** Start of CQeLayer ***\n"
            "Number PEs:\t         2\n"
            "*** End of CQeLayer ***\n"
            "Layer 1\n"
            "*** Start of CQeTanhLayer ***\n"
            "Constant\n"
            "Number PEs:\t         1\n"
            "*** End of CQeTanhLayer ***\n"
            "Destination Layer:    1\n"
            "Source Layer:    0\n"
            "*** Start of Connection ***\n"
            "Regularization:\t   0\n"
            "Current Weights:\n"
            "       0.5\t        -1\n"
            "*** End of Connection ***\n"
            "*** End of CQeNN ***\n");
}

TEST(TextDump, ConnectionsComeInRowOrderAndNestedNetworksUseWidthTen) {
  CQeNN* inner = new CQeNN();
  AddLayer(*inner, new CQeLayer(1));
  AddLayer(*inner, new CQeLayer(1));
  inner->CreateConnection(1, 0, 1, CQeConnection::FullConnection);
  CQeNN net;
  AddLayer(net, new CQeLayer(1));
  AddLayer(net, inner);
  // Created in the order (1, 1), (0, 1), (1, 0), but expected as (0, 1), (1, 0), (1, 1): the dump
  // goes by destination, then by source, not by time of creation.
  net.CreateConnection(1, 1, 1, CQeConnection::CorrespondingConnection);
  net.CreateConnection(0, 1, 1, CQeConnection::FullConnection);
  net.CreateConnection(1, 0, 1, CQeConnection::FullConnection);

  const std::string layer =
      "*** Start of CQeLayer ***\n"
      "Number PEs:\t         1\n"
      "*** End of CQeLayer ***\n";
  // The width argument is the padding itself, one character shorter than the field because the 0
  // fills the last place: two spaces for width 3, nine for width ten. The weight row below it has
  // a fixed width of ten.
  auto connection = [](const std::string& width, bool corresponding) {
    return "*** Start of Connection ***\n" +
           std::string(corresponding ? "Corresponding Connections\n" : "") + "Regularization:\t" +
           width + "0\nCurrent Weights:\n         0\n*** End of Connection ***\n";
  };
  // The nested network is printed as a layer, so its connection indices are ten wide even though
  // the outer call asks for 3.
  const std::string innerDump = "*** Start of CQeNN ***\nSample Period: 60\nTag Array\n" +
                                kEmptyScaling + "Number of Layers:\t2\nLayer 0\n" + layer +
                                "Layer 1\n" + layer +
                                "Destination Layer:          1\nSource Layer:          0\n" +
                                connection("         ", false) + "*** End of CQeNN ***\n";
  // The inner dump stands where the text of layer 1 belongs, and the outer connections follow
  // after it.
  const std::string expected =
      "*** Start of CQeNN ***\nSample Period: 60\nTag Array\n" + kEmptyScaling +
      "Number of Layers:\t2\nLayer 0\n" + layer + "Layer 1\n" + innerDump +
      "Destination Layer:   0\nSource Layer:   1\n" + connection("  ", false) +
      "Destination Layer:   1\nSource Layer:   0\n" + connection("  ", false) +
      "Destination Layer:   1\nSource Layer:   1\n" + connection("  ", true) +
      "*** End of CQeNN ***\n";
  EXPECT_EQ(Printed(net, 3), expected);
}

TEST(TextDump, NumbersUseTheStreamsSettingsAndLeaveThemAsTheyWere) {
  // With three digits in scientific form these become 1.235e+00, padded by one space to ten, and
  // -1.250e-04, which fills the ten exactly.
  CQeRybLayer ryb(1, 1.23456789, -0.000125);
  std::ostringstream os;
  os << std::setprecision(3) << std::scientific;
  os << ryb;
  EXPECT_EQ(os.str(),
            "*** Start of CQeRybLayer ***\n"
            "Number PEs:\t         1\n"
            "*** End of CQeRybLayer ***\n"
            "Linear Coeff:\t 1.235e+00Non-linear Coeff:\t-1.250e-04\n");
  // Printing must not alter the caller's precision or number format.
  EXPECT_EQ(os.precision(), 3);
  EXPECT_TRUE(os.flags() & std::ios::scientific);

  CQeNN net;
  std::ostringstream ns;
  // A width left set on the stream would pad the "|" that follows.
  ns << net << "|";
  EXPECT_EQ(ns.width(), 0);
  // The 22 characters are the 21 of the end line, including its line break, and the "|".
  EXPECT_EQ(ns.str().substr(ns.str().size() - 22), "*** End of CQeNN ***\n|");
}

TEST(TextDump, EveryCorpusNetworkDumps) {
  for (const CorpusNetwork& c : CorpusNetworks()) {
    SCOPED_TRACE(c.name);
    CQeNN net;
    c.build(net);
    const std::string text = Streamed(net);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(text.rfind("*** Start of CQeNN ***\n", 0), 0u);
    // The end line has 21 characters; for a shorter text the subtraction wraps around and substr
    // throws.
    EXPECT_EQ(text.substr(text.size() - 21), "*** End of CQeNN ***\n");
  }
}

}  // namespace

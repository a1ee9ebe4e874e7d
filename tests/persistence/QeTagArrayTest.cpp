/*
 * Checks QeTagArray first as a plain value, then as an archive item, then as printed text. Tags()
 * turns a list of names into an array through AddTag, and the tests compare such arrays with
 * operator==, so the equality test underpins the copy and archive tests. The archive tests write
 * to a string stream, let the archive go out of scope, and read the same bytes back.
 */
#include <qennrt/persistence/QeTagArray.h>

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

QeTagArray Tags(const std::vector<std::string>& names) {
  QeTagArray t;
  for (const auto& n : names) t.AddTag(n);
  return t;
}

TEST(TagArray, KeepsTagsInOrderWithDuplicatesAndEmptyNames) {
  QeTagArray t;
  EXPECT_EQ(t.GetNumTags(), 0);
  t.AddTag("FIC101.PV");
  t.AddTag("");
  t.AddTag("FIC101.PV");
  ASSERT_EQ(t.GetNumTags(), 3);
  EXPECT_EQ(t.GetTag(0), "FIC101.PV");
  EXPECT_EQ(t.GetTag(1), "");
  EXPECT_EQ(t.GetTag(2), "FIC101.PV");
  t.Clear();
  EXPECT_EQ(t.GetNumTags(), 0);
}

TEST(TagArray, AnIndexOutsideTheArrayThrows) {
  const QeTagArray t = Tags({"a", "b"});
  // Valid indices are 0 and 1, so 2 is the first one past the end.
  for (int i : {-1, 2, 1000}) EXPECT_THROW(t.GetTag(i), std::out_of_range) << i;
  EXPECT_THROW(QeTagArray().GetTag(0), std::out_of_range);
}

TEST(TagArray, CopiesAndAssignmentsAreIndependentValues) {
  QeTagArray source = Tags({"a", "b"});
  QeTagArray copy(source);
  // Starts with other content to show that assignment replaces the old tags and does not append to
  // them.
  QeTagArray assigned = Tags({"old"});
  assigned = source;
  // The source is changed only after both copies exist; shared storage would make "z" appear in
  // them.
  source.AddTag("c");
  source.Clear();
  source.AddTag("z");
  EXPECT_EQ(copy, Tags({"a", "b"}));
  EXPECT_EQ(assigned, Tags({"a", "b"}));
  const QeTagArray& same = assigned;
  assigned = same;  // self-assignment keeps the content
  EXPECT_EQ(assigned, Tags({"a", "b"}));
}

TEST(TagArray, EqualityComparesEveryTagInOrder) {
  struct EqualCase {
    std::vector<std::string> a, b;
    bool equal;
  };
  // The last pair needs the explicit length 3 to keep the embedded null. A comparison that stopped
  // at the null would see "a" on both sides.
  const EqualCase kCases[] = {
      {{}, {}, true},
      {{"a", "b"}, {"a", "b"}, true},
      {{"a", "b"}, {"b", "a"}, false},
      {{"a"}, {"a", ""}, false},
      {{"a"}, {"A"}, false},
      {{std::string("a\0b", 3)}, {"a"}, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Tags(c.a) == Tags(c.b), c.equal);
    EXPECT_EQ(Tags(c.b) == Tags(c.a), c.equal);
  }
}

TEST(TagArrayArchive, RoundTripsAsOneItemAndLeavesTheArchiveJustBehindIt) {
  // The length 10 counts the null inside the name: 3 + 1 + 6 characters.
  const std::vector<std::string> kArrays[] = {
      {},
      {"TI-100"},
      {"", "", ""},
      {std::string("nul\0inside", 10), "caf\xC3\xA9", std::string(5000, 'k')},
  };
  for (const auto& names : kArrays) {
    QeTagArray stored = Tags(names);
    std::ostringstream out;
    {
      // The block ends the archive's life before out.str() is read, so its destructor has
      // completed the bytes.
      QeRTArchive ar(out);
      // The ints on either side reveal a load that takes too little or too much: after would then
      // not come back as 8.
      ar << 7 << stored << 8;
    }
    std::istringstream in(out.str());
    QeRTArchive ar(in);
    QeTagArray loaded = Tags({"replaced", "entirely"});
    int before = 0, after = 0;
    ar >> before >> loaded >> after;
    EXPECT_EQ(loaded, stored);
    EXPECT_EQ(before, 7);
    EXPECT_EQ(after, 8);
  }
}

TEST(TagArrayArchive, AFailedLoadLeavesTheArrayUnchanged) {
  std::ostringstream out;
  {
    QeRTArchive ar(out);
    ar << 1;
  }
  std::istringstream in(out.str());
  QeRTArchive ar(in);
  QeTagArray t = Tags({"keep"});
  // The mismatch does not consume the item, so the same int can still be read below.
  EXPECT_THROW(ar >> t, QeArchiveError);  // an int, not a tag array
  int i;
  ar >> i;
  EXPECT_THROW(ar >> t, QeArchiveError);  // nothing left
  EXPECT_EQ(t, Tags({"keep"}));
}

// The stream form is one tag a line.
TEST(TagArrayStream, PrintsOneTagALine) {
  struct PrintCase {
    std::vector<std::string> names;
    std::string text;
  };
  // An empty array prints nothing at all, whereas an empty tag still prints its line break.
  const PrintCase kCases[] = {
      {{}, ""},
      {{"FIC101.PV"}, "FIC101.PV\n"},
      {{"a", "", "b c"}, "a\n\nb c\n"},
  };
  for (const auto& c : kCases) {
    QeTagArray t = Tags(c.names);
    std::ostringstream os;
    os << t;
    EXPECT_EQ(os.str(), c.text);
  }
}

}  // namespace

// An ordered list of tag names: the plant tags a network's channels stand for.
//
// A plain value: copies and assignments copy every tag, so two arrays never
// share state. Tags are narrow strings of any bytes, kept in the order they
// were added; duplicates are kept. Not synchronised: one thread at a time.
#pragma once

#include <qennrt/persistence/QeRTArchive.h>
#include <qennrt/platform/QeExport.h>

#include <iosfwd>
#include <string>
#include <vector>

class QENN_API QeTagArray {
 public:
  QeTagArray();
  QeTagArray(const QeTagArray&);
  QeTagArray(QeTagArray&&) noexcept;
  QeTagArray& operator=(const QeTagArray&);
  QeTagArray& operator=(QeTagArray&&) noexcept;
  virtual ~QeTagArray();

  void AddTag(const std::string& tag);
  int GetNumTags() const;
  // The tag at index i, 0 the first added; throws std::out_of_range for an
  // index outside [0, GetNumTags()). The reference lives until the array
  // next changes.
  const std::string& GetTag(int i) const;
  void Clear();

  // Same tags in the same order.
  bool operator==(const QeTagArray& other) const;

 private:
  std::vector<std::string> m_tags;
};

// One archive item holding the count and every tag. Loading replaces the
// array's content only once the whole item is read; on a failure the array
// is unchanged.
QENN_API QeRTArchive& operator<<(QeRTArchive& ar, QeTagArray& tags);
QENN_API QeRTArchive& operator>>(QeRTArchive& ar, QeTagArray& tags);

// Prints one tag a line, each ended by '\n', in order; an empty array prints
// nothing.
QENN_API std::ostream& operator<<(std::ostream& os, QeTagArray& tags);

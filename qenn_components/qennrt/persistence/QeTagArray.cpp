/*
 * Holds the tags in a vector of strings and leaves their archive format to QeRTArchive's WriteTags
 * and ReadTags.
 */
#include <qennrt/persistence/QeTagArray.h>

#include <ostream>
#include <stdexcept>
#include <utility>

// The moves are spelled out because the declared destructor would otherwise suppress them and turn
// moves into copies.
QeTagArray::QeTagArray() = default;
QeTagArray::QeTagArray(const QeTagArray&) = default;
QeTagArray::QeTagArray(QeTagArray&&) noexcept = default;
QeTagArray& QeTagArray::operator=(const QeTagArray&) = default;
QeTagArray& QeTagArray::operator=(QeTagArray&&) noexcept = default;
QeTagArray::~QeTagArray() = default;

void QeTagArray::AddTag(const std::string& tag) {
  m_tags.push_back(tag);
}

int QeTagArray::GetNumTags() const {
  return static_cast<int>(m_tags.size());
}

const std::string& QeTagArray::GetTag(int i) const {
  // With three tags, 0 to 2 pass; an empty array rejects every index.
  if (i < 0 || static_cast<std::size_t>(i) >= m_tags.size())
    throw std::out_of_range("QeTagArray::GetTag: index " + std::to_string(i) + " out of range");
  return m_tags[static_cast<std::size_t>(i)];
}

void QeTagArray::Clear() {
  m_tags.clear();
}

bool QeTagArray::operator==(const QeTagArray& other) const {
  return m_tags == other.m_tags;
}

QeRTArchive& operator<<(QeRTArchive& ar, QeTagArray& tags) {
  ar.WriteTags(tags);
  return ar;
}

QeRTArchive& operator>>(QeRTArchive& ar, QeTagArray& tags) {
  ar.ReadTags(tags);
  return ar;
}

// Tag bytes are printed unescaped, so a tag that itself contains '\n' spans more than one line.
std::ostream& operator<<(std::ostream& os, QeTagArray& tags) {
  for (int i = 0; i < tags.GetNumTags(); ++i) os << tags.GetTag(i) << '\n';
  return os;
}

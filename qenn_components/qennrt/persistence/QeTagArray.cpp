#include <qennrt/persistence/QeTagArray.h>

#include <ostream>
#include <stdexcept>
#include <utility>

QeTagArray::QeTagArray() = default;
QeTagArray::QeTagArray(const QeTagArray&) = default;
QeTagArray::QeTagArray(QeTagArray&&) noexcept = default;
QeTagArray& QeTagArray::operator=(const QeTagArray&) = default;
QeTagArray& QeTagArray::operator=(QeTagArray&&) noexcept = default;
QeTagArray::~QeTagArray() = default;

void QeTagArray::AddTag(const std::string& tag) {
  tags_.push_back(tag);
}

int QeTagArray::GetNumTags() const {
  return static_cast<int>(tags_.size());
}

const std::string& QeTagArray::GetTag(int i) const {
  if (i < 0 || static_cast<std::size_t>(i) >= tags_.size())
    throw std::out_of_range("QeTagArray::GetTag: index " + std::to_string(i) + " out of range");
  return tags_[static_cast<std::size_t>(i)];
}

void QeTagArray::Clear() {
  tags_.clear();
}

bool QeTagArray::operator==(const QeTagArray& other) const {
  return tags_ == other.tags_;
}

QeRTArchive& operator<<(QeRTArchive& ar, QeTagArray& tags) {
  ar.WriteTags(tags);
  return ar;
}

QeRTArchive& operator>>(QeRTArchive& ar, QeTagArray& tags) {
  ar.ReadTags(tags);
  return ar;
}

std::ostream& operator<<(std::ostream& os, QeTagArray& tags) {
  for (int i = 0; i < tags.GetNumTags(); ++i) os << tags.GetTag(i) << '\n';
  return os;
}

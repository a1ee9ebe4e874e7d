// Test-only: the items of a stored archive, and deterministic damage to them.
//
// A closed archive is an 8-byte signature, a 4-byte format version, the
// items (each a kind byte and its payload), an end marker (0xFF) and a
// 4-byte CRC-32 (docs/archive-format.md). ArchiveItems() splits the bytes
// into items so that a test can cut the archive at an item boundary or
// change one item; every function here returns a re-sealed archive, so the
// changed bytes reach the record parser instead of failing the checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ArchiveReseal.h"

namespace qenn_test {

enum ArchiveItemKind : unsigned char {
  kItemInt = 0x01,
  kItemDouble = 0x02,
  kItemBool = 0x03,
  kItemNarrow = 0x04,
  kItemWide = 0x05,
  kItemTags = 0x06,
  kItemEnd = 0xFF,
};

struct ArchiveItem {
  std::size_t offset;  // of the kind byte, from the start of the archive
  std::size_t size;    // kind byte and payload
  unsigned char kind;
};

inline std::uint32_t ArchiveU32At(const std::string& bytes, std::size_t at) {
  if (at + 4 > bytes.size()) throw std::invalid_argument("ArchiveItems: item cut short");
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return v;
}

// The items of a well-formed closed archive, in order, without the end
// marker.
inline std::vector<ArchiveItem> ArchiveItems(const std::string& bytes) {
  std::vector<ArchiveItem> items;
  std::size_t p = kArchiveHeaderBytes;
  for (;;) {
    if (p >= bytes.size()) throw std::invalid_argument("ArchiveItems: no end marker");
    const unsigned char kind = static_cast<unsigned char>(bytes[p]);
    std::size_t q = p + 1;
    switch (kind) {
      case kItemInt:
        q += 4;
        break;
      case kItemDouble:
        q += 8;
        break;
      case kItemBool:
        q += 1;
        break;
      case kItemNarrow:
        q += 4 + ArchiveU32At(bytes, q);
        break;
      case kItemWide:
        q += 4 + std::size_t{4} * ArchiveU32At(bytes, q);
        break;
      case kItemTags: {
        const std::uint32_t count = ArchiveU32At(bytes, q);
        q += 4;
        for (std::uint32_t k = 0; k < count; ++k) q += 4 + ArchiveU32At(bytes, q);
        break;
      }
      case kItemEnd:
        return items;
      default:
        throw std::invalid_argument("ArchiveItems: unknown kind");
    }
    items.push_back({p, q - p, kind});
    p = q;
  }
}

// The archive with only the items before item k, closed and sealed.
inline std::string TruncateBeforeItem(const std::string& bytes,
                                      const std::vector<ArchiveItem>& items, std::size_t k) {
  const std::size_t cut = k < items.size() ? items[k].offset : bytes.size() - kArchiveTrailerBytes;
  std::string out = bytes.substr(0, cut);
  out.push_back(static_cast<char>(kItemEnd));
  out.append(4, '\0');
  return ResealArchive(out);
}

// The archive with item k removed.
inline std::string DropItem(const std::string& bytes, const ArchiveItem& item) {
  std::string out = bytes;
  out.erase(item.offset, item.size);
  return ResealArchive(out);
}

// The archive with the int item k set to value.
inline std::string WithIntItem(const std::string& bytes, const ArchiveItem& item,
                               std::int32_t value) {
  if (item.kind != kItemInt) throw std::invalid_argument("WithIntItem: not an int item");
  std::string out = bytes;
  const std::uint32_t u = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[item.offset + 1 + i] = static_cast<char>((u >> (8 * i)) & 0xFFu);
  return ResealArchive(out);
}

// The int value of an int item.
inline std::int32_t IntItemValue(const std::string& bytes, const ArchiveItem& item) {
  return static_cast<std::int32_t>(ArchiveU32At(bytes, item.offset + 1));
}

// The archive with the byte at `at` xor-ed with mask.
inline std::string WithFlippedByte(const std::string& bytes, std::size_t at, unsigned char mask) {
  std::string out = bytes;
  out[at] = static_cast<char>(static_cast<unsigned char>(out[at]) ^ mask);
  return ResealArchive(out);
}

// The text of a narrow or wide string item (wide units above 0x7F as '?').
inline std::string StringItemText(const std::string& bytes, const ArchiveItem& item) {
  const std::uint32_t n = ArchiveU32At(bytes, item.offset + 1);
  std::string out;
  for (std::uint32_t k = 0; k < n; ++k) {
    if (item.kind == kItemNarrow) {
      out.push_back(bytes[item.offset + 5 + k]);
    } else {
      const std::uint32_t u = ArchiveU32At(bytes, item.offset + 5 + 4 * k);
      out.push_back(u < 0x80 ? static_cast<char>(u) : '?');
    }
  }
  return out;
}

// The archive with a string item replaced by one of the same kind holding
// text (ASCII).
inline std::string WithStringItem(const std::string& bytes, const ArchiveItem& item,
                                  const std::string& text) {
  if (item.kind != kItemNarrow && item.kind != kItemWide)
    throw std::invalid_argument("WithStringItem: not a string item");
  std::string encoded(1, static_cast<char>(item.kind));
  const std::uint32_t n = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) encoded.push_back(static_cast<char>((n >> (8 * i)) & 0xFFu));
  for (char c : text) {
    encoded.push_back(c);
    if (item.kind == kItemWide) encoded.append(3, '\0');
  }
  std::string out = bytes;
  out.replace(item.offset, item.size, encoded);
  return ResealArchive(out);
}

}  // namespace qenn_test

// Test-only: re-seal the bytes of a stored archive after changing them.
//
// A loading archive refuses any stream whose closing checksum does not match,
// so a test that mutates an archive on purpose (to reach the record parser
// with a changed count, tag or value) must recompute the checksum first. The
// layout these functions rely on: an 8-byte signature, then everything the
// checksum covers, then the 4-byte little-endian CRC-32 as the last bytes.
// The CRC here is written independently of the library's, so the tests also
// cross-check the library's checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qenn_test {

inline constexpr std::size_t kArchiveSignatureBytes = 8;
// Signature and format version: the first item starts here.
inline constexpr std::size_t kArchiveHeaderBytes = 12;
// End marker and checksum after the last item.
inline constexpr std::size_t kArchiveTrailerBytes = 5;

// CRC-32, reflected polynomial 0xEDB88320, initial and final value all ones;
// bit by bit, for clarity rather than speed.
inline std::uint32_t ArchiveCrc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Replaces the last four bytes of a stored archive with the checksum of the
// bytes between the signature and them. Throws std::invalid_argument when the
// input is too short to hold signature, version, end marker and checksum.
inline std::string ResealArchive(std::string bytes) {
  if (bytes.size() < kArchiveHeaderBytes + kArchiveTrailerBytes)
    throw std::invalid_argument("ResealArchive: too short to be a closed archive");
  const std::size_t at = bytes.size() - 4;
  const std::uint32_t crc = ArchiveCrc32(
      std::string_view(bytes).substr(kArchiveSignatureBytes, at - kArchiveSignatureBytes));
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((crc >> (8 * i)) & 0xFFu);
  return bytes;
}

}  // namespace qenn_test

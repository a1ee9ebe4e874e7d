// The limits every store and every load of an archive keeps.
//
// One set of numbers decides both directions: a store refuses whatever a
// load with the same limits would refuse, so a file written here always
// loads here. The defaults stand far above any real network and keep the
// memory and the time of a load of untrusted bytes bounded (a load within
// them takes at most a few seconds; docs/archive-format.md gives the
// reasons and the measured worst case).
//
// A host that trusts its own files raises the limits on the archive that
// reads or writes them, QeRTArchive::SetLimits(); every other archive keeps
// the defaults. A QeArchiveLimits is a plain value; nothing is shared.
#pragma once

#include <qennrt/platform/QeExport.h>

#include <cstdint>
#include <string>

class CQeNN;

struct QENN_API QeArchiveLimits {
  // Bytes of one archive stream, signature and checksum included.
  std::int64_t maxArchiveBytes = std::int64_t{256} << 20;
  // Elements of one vector; rows, columns and rows x columns of one matrix.
  int maxElements = 1 << 24;
  // PEs of one layer.
  int maxPEs = 1 << 20;
  // Weight slots of one connection.
  int maxWeightDepth = 64;
  // Layers of one network.
  int maxLayers = 256;
  // Network records inside each other, the outermost included. Values above
  // kNestingCeiling count as kNestingCeiling: records nest on the caller's
  // stack.
  int maxNesting = 16;
  // Storage a load builds from counts alone (layer vectors sized by a PE
  // count, weight slots the record does not carry, connection matrices, the
  // static network), summed over one load.
  std::int64_t maxUncarriedBytes = std::int64_t{256} << 20;
  // Self-fed full connections whose steady-state gain a load computes (one
  // decomposition of n x n weights each, its cost growing as n^3): the sum
  // of n^3 over one load, nested networks counted each time their static
  // form is derived, must not exceed maxSelfFedPEs^3. So one self-fed layer
  // of maxSelfFedPEs PEs fits, or eight of half that size.
  int maxSelfFedPEs = 384;

  static constexpr int kNestingCeiling = 256;

  // maxNesting as the records apply it.
  int NestingBound() const { return maxNesting < kNestingCeiling ? maxNesting : kNestingCeiling; }
  // maxSelfFedPEs^3, the gain work one load may cause.
  std::int64_t GainWorkBound() const;

  // True when net can be stored under these limits, and so loaded again,
  // with `slots` weight slots per connection as CQeNN::Serialize(ar, slots)
  // stores them; otherwise false, with the reason in *why when why is not
  // null. Stores the network into a counting sink: nothing is written.
  bool Admits(CQeNN& net, std::string* why = nullptr, int slots = 1) const;
};

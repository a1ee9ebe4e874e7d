// libFuzzer target: the network loader on arbitrary bytes.
//
// Each input is re-sealed (its checksum recomputed) before it is loaded, so
// mutations reach the record parser instead of failing the archive's
// checksum. A load must throw int -1 or give a network that stores, loads
// and stores again to the same bytes, evaluates and dumps itself; anything
// else aborts, and AddressSanitizer reports memory errors and leaks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ArchiveProbe.h"
#include "ArchiveReseal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.size() >= qenn_test::kArchiveHeaderBytes + qenn_test::kArchiveTrailerBytes)
    bytes = qenn_test::ResealArchive(bytes);
  try {
    qenn_test::ProbeArchive(bytes);
  } catch (const qenn_test::ProbeFailure& e) {
    std::fprintf(stderr, "network_loader_fuzz: %s\n", e.what());
    std::abort();
  }
  return 0;
}

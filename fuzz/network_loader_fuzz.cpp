// libFuzzer target: the network loader on arbitrary bytes.
//
// Each input is re-sealed (its checksum recomputed) before it is loaded, so
// mutations reach the record parser instead of failing the archive's
// checksum. A load must throw int -1 or give a network that stores, loads
// and stores again to the same bytes, evaluates and dumps itself; anything
// else aborts, and AddressSanitizer reports memory errors and leaks.
//
// The default limits let one load spend about a second on steady-state gains
// in a release build; instrumented, that is over half a minute per input. So
// every input first loads under the same limits with a gain bound of 96 PEs
// (1/64 of the work): what that refuses is done with (it must be refused
// with int -1), what it accepts goes through the full probe, whose work the
// same bytes bound in the same way.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeArchiveLimits.h>
#include <qennrt/persistence/QeRTArchive.h>

#include "ArchiveProbe.h"
#include "ArchiveReseal.h"
#include "PolynomialTypes.h"

namespace {

// Loads bytes under the fuzzer's limits; false when they are refused.
bool LoadsUnderFuzzLimits(const std::string& bytes) {
  QeArchiveLimits limits;
  limits.maxSelfFedPEs = 96;
  std::istringstream in(bytes);
  QeRTArchive ar(in);
  ar.SetLimits(limits);
  CQeNN net;
  try {
    net.Serialize(ar);
  } catch (int e) {
    if (e == -1) return false;
    std::fprintf(stderr, "network_loader_fuzz: a load threw int %d\n", e);
    std::abort();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qenn_fuzz::RegisterPolynomialTypes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.size() >= qenn_test::kArchiveHeaderBytes + qenn_test::kArchiveTrailerBytes)
    bytes = qenn_test::ResealArchive(bytes);
  if (!LoadsUnderFuzzLimits(bytes)) return 0;
  try {
    qenn_test::ProbeArchive(bytes);
  } catch (const qenn_test::ProbeFailure& e) {
    std::fprintf(stderr, "network_loader_fuzz: %s\n", e.what());
    std::abort();
  }
  return 0;
}

#include <qennrt/persistence/QeRecordIO.h>

#include <cstring>
#include <cwchar>

namespace QeRecordIO {

namespace {

// Buffers of the tag reads: room for size characters and the terminator.
constexpr unsigned int kWideTagSize = 39;
constexpr unsigned int kNarrowTagSize = 19;

struct LoadState {
  int scopes = 0;
  int networks = 0;
  std::int64_t charged = 0;
};

thread_local LoadState tLoad;

}  // namespace

void Fail() {
  throw -1;
}

void WriteTag(QeRTArchive& ar, const wchar_t* tag) {
  ar.WriteString(tag);
}

void WriteTag(QeRTArchive& ar, const char* tag) {
  ar.WriteString(tag);
}

void ExpectTag(QeRTArchive& ar, const wchar_t* tag) {
  wchar_t buf[kWideTagSize + 1] = {};
  ar.ReadString(buf, kWideTagSize);
  if (std::wcscmp(buf, tag) != 0) Fail();
}

void ExpectTag(QeRTArchive& ar, const char* tag) {
  char buf[kNarrowTagSize + 1] = {};
  ar.ReadString(buf, kNarrowTagSize);
  if (std::strcmp(buf, tag) != 0) Fail();
}

int ReadVersion(QeRTArchive& ar) {
  int version = 0;
  ar >> version;
  if (version > 1) Fail();
  return version;
}

int ReadCount(QeRTArchive& ar, int max) {
  int value = 0;
  ar >> value;
  if (value < 0 || value > max) Fail();
  return value;
}

LoadScope::LoadScope() {
  if (tLoad.scopes++ == 0) tLoad.charged = 0;
}

LoadScope::~LoadScope() {
  --tLoad.scopes;
}

void LoadScope::Charge(std::int64_t bytes) {
  if (bytes < 0 || bytes > kMaxUncarriedBytes - tLoad.charged) Fail();
  tLoad.charged += bytes;
}

std::int64_t LoadScope::Charged() {
  return tLoad.charged;
}

NetworkNesting::NetworkNesting() {
  if (++tLoad.networks > kMaxNesting) {
    --tLoad.networks;
    Fail();
  }
}

NetworkNesting::~NetworkNesting() {
  --tLoad.networks;
}

}  // namespace QeRecordIO

// A host built against the installed package only.
#include <qennrt/qennrt.h>

#include <cstdio>

int main() {
  if (QePlatform::CurrentThreadId() == 0) return 1;
  std::puts("consumer ok");
  return 0;
}

// Writes the fuzzer's seed corpus: one valid archive per corpus network
// (every layer kind, nesting, both schemes, flags, weight depths and slot
// counts), each also stored with every slot and with slot 0 only.
//
//   make_seed_corpus <folder>
#include <cstdio>
#include <fstream>
#include <string>

#include <qennrt/network/CQeNN.h>

#include "ArchiveCorpus.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  int written = 0;
  for (const qenn_test::CorpusNetwork& c : qenn_test::CorpusNetworks()) {
    for (int n : {c.n, 0, 1}) {
      CQeNN net;
      c.build(net);
      const std::string path = folder + "/" + c.name + "_n" + std::to_string(n < 0 ? 0 : n);
      std::ofstream out(path, std::ios::binary);
      out << qenn_test::StoreNetwork(net, n);
      if (!out) {
        std::fprintf(stderr, "make_seed_corpus: cannot write %s\n", path.c_str());
        return 1;
      }
      ++written;
    }
  }
  std::printf("make_seed_corpus: %d archives in %s\n", written, folder.c_str());
  return 0;
}

// A host built against the installed package only: a network with a
// polynomial layer, stored to a file, loaded back and evaluated bit for bit.
#include <polnet/CQePolyLayer.h>
#include <qennrt/qennrt.h>

#include <cstdio>
#include <cstring>
#include <fstream>

int main() {
  CQeNN net;
  net.EraseLayers();
  CQeNN::LayerPtr input(new CQeLayer(2));
  auto* poly = new CQePoly3Layer(2);
  poly->SetCoeff(0, 0.25);
  poly->SetCoeff(3, -0.5);
  CQeNN::LayerPtr hidden(poly);
  CQeNN::LayerPtr output(new CQeTanhLayer(1));
  net.AppendLayer(input);
  net.AppendLayer(hidden);
  net.AppendLayer(output);
  net.CreateConnection(1, 0, 4, CQeConnection::FullConnection);
  net.CreateConnection(2, 1, 4, CQeConnection::FullConnection);
  net.GetConnection(1, 0)->Randomize(-1.0, 1.0, 0);
  net.GetConnection(2, 1)->Randomize(-1.0, 1.0, 0);

  const double x[2] = {0.3, -1.2};
  QeMathLA::vector<double> in(2, x), before, after;
  net.CalculateOutput(in);
  net.GetOutput(before);

  try {
    {
      std::ofstream file("net.qenn", std::ios::binary);
      QeRTArchive ar(file);
      net.Serialize(ar);
    }
    CQeNN loaded;
    std::ifstream file("net.qenn", std::ios::binary);
    QeRTArchive ar(file);
    loaded.Serialize(ar);
    if (std::strcmp(loaded.GetLayer(1)->GetId(), "CQePoly3Layer") != 0) return 2;
    loaded.CalculateOutput(in);
    loaded.GetOutput(after);
  } catch (int) {
    std::puts("archive failed");
    return 3;
  }
  if (before.size != 1 || after.size != 1 ||
      std::memcmp(before.data, after.data, sizeof(double)) != 0) {
    return 4;
  }
  std::printf("consumer ok: %.17g\n", after[0]);
  return 0;
}

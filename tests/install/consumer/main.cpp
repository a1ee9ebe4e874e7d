// A host built against the installed package only: two layers joined by one
// weight, evaluated once.
#include <qennrt/qennrt.h>

#include <cmath>
#include <cstdio>

int main() {
  CQeLayer input(1);
  CQeTanhLayer hidden(1);
  CQeConnection link(&hidden, &input);
  link.SetWeight(0.5, 0, 0, 0);

  double x = 2.0;
  input.SetSink(QeMathLA::vector<double>(1, &x), 0);
  input.ForwardCalculate(0);
  hidden.ClearSink(0);
  link.ForwardPropagate(0);
  hidden.ForwardCalculate(0);
  if (hidden.GetSource(0)[0] != std::tanh(1.0)) return 1;
  std::puts("consumer ok");
  return 0;
}

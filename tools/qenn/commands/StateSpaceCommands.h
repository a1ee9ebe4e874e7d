// The commands built on the state-space view of a network: the true steady
// state (qenn steady), the linearisation there (qenn linearize), and the
// steady-state pieces that qenn gain and qenn eval --init use.
//
// The steady state is solved exactly for every structure; where none is
// found the commands fail with a message. Where the network's own static
// counterpart gives a different answer, a note says so on standard error.
#pragma once

#include <string>

#include <qennrt/mathla/QeMathLA.h>

#include "commands/Commands.h"
#include "io/NetworkFile.h"

class CQeNN;

namespace qenn_tool {

struct LinearizeOptions {
  std::string network;
  std::string at;     // the inputs
  std::string state;  // empty: the steady state of the inputs
  bool json = false;
};

// "name,value" rows: every state entry by name, then every output.
void RunSteady(const PointOptions& options);
// A, B, C, D as labelled CSV blocks, then x0, u0, y0 and the period; or one
// JSON object with the keys A, B, C, D, x0, u0, y0, period, state_names.
void RunLinearize(const LinearizeOptions& options);

// The steady-state gain C (I - A)^-1 B + D at u, printed as qenn
// sensitivity prints its matrix.
void WriteSteadyStateGain(CQeNN& net, const QeMathLA::vector<double>& u, const Channels& ch);
// Puts net into the true steady state of u. Throws ToolError when there is
// none.
void InitializeAtSteadyState(CQeNN& net, const QeMathLA::vector<double>& u, const Channels& ch);

}  // namespace qenn_tool

// A weighted connection from a source endpoint (the layer whose activations
// it reads) to a sink endpoint (the layer whose net input it feeds).
//
// Ownership: the connection owns its weight slots and its flag matrix; it
// never owns or deletes its endpoints, which must outlive every call that
// reaches them. The endpoints may be null; then the slots are empty.
//
// Weight slots: a stack of GetWeightDepth() matrices. Slot 0 holds the
// weights propagation uses; the network keeps derivatives and their sums in
// further slots. Every slot index is taken modulo the weight depth, so with
// depth 4 slot 5 is slot 1. A FullConnection matrix has one row per sink PE
// and one column per source PE; a CorrespondingConnection matrix has a single
// row whose column i joins source PE i to sink PE i.
//
// Flags: an empty flag matrix means every pair is Connected (for a
// CorrespondingConnection every off-diagonal pair is NotConnected). Flags
// steer Randomize only; propagation uses the weights as they are.
//
// Sharing: assignment makes both connections use the same slot vector and
// flag storage; the copying constructor with `share` makes each slot matrix
// and the flags shared. A later Reconnect or the destruction of one of them
// releases only its own hold: the other keeps its weights.
//
// Reconnect is the only operation that re-dimensions the weights, and it
// always starts from zero weights and no flags. An allocation failure in it
// leaves the connection without weights and is passed on; the connection
// must then be reconnected before further use.
//
// Propagation computes its product into a scratch vector of the connection
// (allocated when its length changes) and hands that to the endpoint's
// IncrementSink or IncrementDerivSink. The scratch's share count is read
// (under its lock) only once an endpoint that is not a library layer has
// been handed it, since only such an endpoint can keep a copy. The scratch belongs to this object
// alone: copying and assignment neither copy nor share it. An endpoint that
// keeps a sharing copy of what it was handed keeps those values; the next
// propagation then writes into a fresh scratch block.
//
// A connection is used by one thread at a time (the scratch is written by
// every propagation). Randomize draws from the process-wide rand(), which
// the library never seeds.
//
// Its archive record is in persistence/ElementRecords.cpp, its text dump in
// persistence/ElementDumps.cpp.
#pragma once

#include <iosfwd>

#include <qennrt/elements/CQeConnSink.h>
#include <qennrt/elements/CQeConnSource.h>
#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/platform/QeExport.h>

class QeRTArchive;

class QENN_API CQeConnection {
 public:
  // Both enumerations are int-sized and hold any int: a scheme or flag of
  // another value is stored and reported unchanged.
  enum ConnectionScheme : int { FullConnection = 0, CorrespondingConnection = 1 };
  enum ConnectionFlag : int { Connected = 0, NotConnected = 1 };
  // The roles of the weight slots. Propagation uses WeightsSlot; the
  // network keeps the weight derivative of its last gradient pass, their
  // running sum, the diagonal second-derivative terms and their running sum
  // in the others, so derivative work needs a weight depth of
  // DerivativeDepth (below it the slot indices wrap onto lower slots).
  enum WeightSlot : int {
    WeightsSlot = 0,
    GradientSlot = 2,
    GradientSumSlot = 3,
    DiagHessSlot = 4,
    DiagHessSumSlot = 5,
    DerivativeDepth = 6
  };

  // Stores the scheme, takes max(depth, 1) as weight depth, then
  // Reconnect(sink, source). Any scheme value is stored; one other than the
  // two above gets empty slots.
  explicit CQeConnection(CQeConnSink* sink = nullptr, CQeConnSource* source = nullptr,
                         int depth = 4, ConnectionScheme scheme = FullConnection);
  // A copy of other onto new endpoints. Scheme and regularization factor
  // come from other; the weight depth is `depth` when 1 <= depth <=
  // other.GetWeightDepth(), else other's. When both endpoints are given and
  // have the dimensions of other's endpoints, the first `depth` slots and
  // the flags are taken from other: shared when `share` is set, copied into
  // fresh storage otherwise. In every other case the copy has zero weights
  // and no flags.
  CQeConnection(CQeConnection& other, CQeConnSink* sink = nullptr, CQeConnSource* source = nullptr,
                bool share = true, int depth = 0);
  // Shares other's slot vector and flag storage and copies its endpoints,
  // scheme, regularization factor and weight depth.
  CQeConnection& operator=(const CQeConnection& other);

  // Virtual operations, in virtual-table order (the order is part of the interface).
  virtual ~CQeConnection();
  // Releases the old weights and flags, stores the endpoints and gives every
  // slot a zero matrix of the scheme's dimensions (empty when an endpoint is
  // null or has no PEs).
  virtual void Reconnect(CQeConnSink* sink, CQeConnSource* source);
  // 1.0 for a CorrespondingConnection, else 1.0 / max(source PEs, 1)
  // (1.0 without a source).
  virtual double GetDefaultRandLimit() const;
  // Randomize(-L, L, slot) with L = GetDefaultRandLimit().
  virtual void Randomize(int slot);
  // Draws each weight of the slot, in row-major order, from rand(): one draw
  // per weight, none for a weight flagged NotConnected (flags apply when the
  // flag matrix has the slot's dimensions). A draw r in 0..32767 gives
  // r * ((high - low) * s) + low, rounded in that order, with s the double
  // 3.051850947599719e-05 (1 / 32767): a product, not a division.
  virtual void Randomize(double low, double high, int slot);
  // Every element of the slot becomes value; flags are not consulted.
  virtual void Constant(int slot, double value);
  // Weight between sink PE i and source PE j. For a CorrespondingConnection
  // only i == j is stored: SetWeight ignores other pairs and GetWeight gives
  // 0.0 for them. Indices outside the slot matrix read 0.0 and write nothing.
  virtual void SetWeight(double value, int i, int j, int slot);
  virtual double GetWeight(int i, int j, int slot);
  // Plain pointer access; nothing is re-dimensioned.
  virtual void SetSource(CQeConnSource* source);
  virtual void SetSink(CQeConnSink* sink);
  virtual CQeConnSource* GetSource();
  virtual CQeConnSink* GetSink();
  // The matrix of the slot itself; writes through it change the weights.
  virtual QeMathLA::matrix<double>& GetWeightMatrix(int slot);
  // The slot shares m's storage afterwards; dimensions are not checked.
  virtual void SetWeightMatrix(QeMathLA::matrix<double>& m, int slot);
  // Adds the contribution W x_d of slot 0 into the sink's net input at
  // depth d (element-wise w * x_d for a CorrespondingConnection).
  virtual void ForwardPropagate(int d);
  // Adds W^T delta_d into the source's activation derivative at depth d
  // (element-wise w * delta_d for a CorrespondingConnection).
  virtual void BackwardPropagate(int d);
  // Overwrites the slot with the derivative with respect to every weight:
  // x_0[c] * delta_d[r], plus x_d[c] * delta_0[r] when d >= 1. Reads the
  // endpoints only.
  virtual void WeightDerivative(int d, int slot);
  // The same quantity for weight (i, j), returned without being stored.
  virtual double IndividualWeightDerivative(int d, int i, int j);
  virtual int GetWeightDepth() const;
  virtual ConnectionScheme GetConnectionScheme();
  // Stored, copied and archived; no computation of the library uses it.
  virtual void SetRegularizationFactor(double factor);
  virtual double GetRegularizationFactor();
  // Creates the flag matrix (all Connected, the dimensions of slot 0) when
  // it does not have the dimensions of slot 0, then stores the flag. For a
  // CorrespondingConnection pairs i != j are ignored.
  virtual void SetConnectionFlag(int i, int j, ConnectionFlag flag);
  virtual ConnectionFlag GetConnectionFlag(int i, int j) const;
  // The flag matrix becomes empty: every pair Connected.
  virtual void ClearAllConnectionFlags();
  // Connected clears the flags; any other value sets every entry of a flag
  // matrix of slot 0's dimensions.
  virtual void SetAllConnectionFlags(ConnectionFlag flag);
  virtual QeMathLA::matrix<int>& GetAllConnectionFlags();
  // Stores or loads the record; n is the number of slots stored (below 1 or
  // above the weight depth: all). A failure throws int -1.
  virtual void Serialize(QeRTArchive& ar, int n);
  virtual void print(std::ostream& os, int width);

  static int GetVersion() { return 1; }

 private:
  // Sink PE i and source PE j as an index into the slot and flag matrices:
  // unchanged for a full connection, (0, i) for a CorrespondingConnection,
  // whose single row holds the pairs (i, i). False for a corresponding pair
  // with i != j, which has no entry.
  __attribute__((visibility("hidden"))) bool StoredIndex(int& i, int& j) const;
  // Slot index reduced into [0, weight depth).
  int SlotIndex(int slot) const {
    if (slot >= 0 && slot < m_weightDepth) return slot;  // the common case, without a division
    const int index = slot % m_weightDepth;
    return index < 0 ? index + m_weightDepth : index;
  }
  QeMathLA::matrix<double>& Slot(int slot) { return m_weights[SlotIndex(slot)]; }
  // Empties the weights and flags. A slot vector that another connection
  // shares (through assignment) is only let go of, never emptied, so the
  // other connection keeps its weights.
  void CleanUp();
  // `scratch` with n elements for one product: kept when it already has n
  // elements and no other holder, otherwise replaced by a fresh block.
  // `handedOut` says whether an endpoint that may keep a sharing copy has
  // seen the block; only then is its share count read (under its lock).
  __attribute__((visibility("hidden"))) static QeMathLA::vector<double>& Scratch(
      QeMathLA::vector<double>& scratch, bool& handedOut, int n);

  // For the network's passes, which call them only on a connection of
  // exactly this class whose endpoint is a library layer (its Clear and
  // Increment the defaults). ClearSink(d) followed by ForwardPropagate(d)
  // in one step: the product written straight into the net input, the
  // elements beyond it set to 0.0. A product element is 0.0 + t where the
  // two steps give 0.0 + t, so the bits are theirs. False, with nothing
  // changed, when the operands overlap the net input; the caller then takes
  // the two steps.
  __attribute__((visibility("hidden"))) bool ForwardPropagateCleared(int d);
  // The twin: ClearDerivSink(d) and BackwardPropagate(d) in one step.
  __attribute__((visibility("hidden"))) bool BackwardPropagateCleared(int d);
  // WeightDerivative(0, slot), then slot `sum` += slot `slot`, row by row
  // in one pass. The caller has made sure that the two slots share no
  // storage with each other, with any other slot it writes, or with the
  // endpoints' vectors.
  __attribute__((visibility("hidden"))) void WeightDerivativeAccumulated(int slot, int sum);

  friend class CQeNN;

  ConnectionScheme m_scheme;
  double m_regularizationFactor;
  int m_weightDepth;
  QeMathLA::vector<QeMathLA::matrix<double>> m_weights;
  QeMathLA::matrix<int> m_flags;
  CQeConnSource* m_source;
  CQeConnSink* m_sink;
  // The products of ForwardPropagate (sink length) and BackwardPropagate
  // (source length); never copied.
  QeMathLA::vector<double> m_forwardProduct;
  QeMathLA::vector<double> m_backwardProduct;
  // Whether the product was handed to an endpoint that may have kept it.
  bool m_forwardHandedOut = false;
  bool m_backwardHandedOut = false;
  // Whether each endpoint is a library layer, which keeps nothing it is
  // handed; set with the endpoint.
  bool m_sinkIsLibraryLayer = false;
  bool m_sourceIsLibraryLayer = false;
};

// Both call Serialize(ar, 1).
QENN_API QeRTArchive& operator<<(QeRTArchive& ar, CQeConnection& connection);
QENN_API QeRTArchive& operator>>(QeRTArchive& ar, CQeConnection& connection);
// Calls the object's virtual print with width 10.
QENN_API std::ostream& operator<<(std::ostream& os, CQeConnection& connection);

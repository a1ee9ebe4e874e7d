// A neural network: an ordered list of layers joined by weighted connections,
// with per-channel scaling of its inputs and outputs.
//
// Structure. Layer 0 is the input layer, the last one the output layer. The
// connection matrix is n x n for n layers; the entry at row i, column j feeds
// layer i (destination, sink) from layer j (source). Entries below the
// diagonal are feed-forward; a connection on the diagonal or above it reads
// the activations that the previous evaluation left behind, so the network is
// dynamic and advances by one sample per evaluation.
//
// Ownership. The network holds its layers and connections through
// boost::shared_ptr, whose counts are plain integers. A host that keeps its
// own shared pointer to a layer shares its ownership; the last holder deletes
// it. Connections refer to layers by plain pointers, which ReplaceLayer keeps
// consistent. The static network (GetStaticNN) is null, this network itself,
// or a separate network owned by this one; every change of structure or
// scaling releases it.
//
// Copies. The copy constructor gives new layer and connection objects. With
// `share` (the default) their weight matrices and the eight scaling vectors
// share storage with the original, so a weight written in place in one
// network is seen by the other; without it nothing is shared. Assignment is
// shallow: both networks then hold the same layers and connections.
//
// As a layer. A network is itself a layer: its sink side is the input layer's
// net input and derivative, its source side the output layer's activations and
// derivative. Evaluated as a layer of another network it applies no scaling.
//
// Threads. A network, with everything it shares with other networks, is used
// by one thread at a time.
#pragma once

#include <iosfwd>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <qennrt/elements/CQeBaseLayer.h>
#include <qennrt/elements/CQeConnection.h>
#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/persistence/QeTagArray.h>
#include <qennrt/platform/QeExport.h>

class QeRTArchive;

class QENN_API CQeNN : public CQeBaseLayer {
 public:
  using LayerPtr = boost::shared_ptr<CQeBaseLayer>;
  using ConnectionPtr = boost::shared_ptr<CQeConnection>;

  // No layers, no scaling, an empty tag array, period 60.
  CQeNN();
  // A copy of other. `share`: weight slots and scaling vectors share storage
  // with other; otherwise they are copied. Every connection is carried over.
  // `makeStatic`: the static form instead, without the connections on and
  // above the diagonal and with every self-fed layer replaced by its
  // steady-state gain. The copy has no static network of its own.
  CQeNN(const CQeNN& other, bool share = true, bool makeStatic = false);
  // Shallow: afterwards both networks hold the same layers and connections
  // and share the scaling vectors. Releases this network's static network.
  CQeNN& operator=(const CQeNN& other);

  // Overrides of CQeConnSource and CQeBaseLayer.
  ~CQeNN() override;
  int GetSourceDepth() const override { return 2; }
  // The output layer's activations and their derivative.
  QeMathLA::vector<double>& GetSource(int d) override;
  QeMathLA::vector<double>& GetDerivSink(int d) override;
  // ForwardCalculateFrom(d, 0), without scaling.
  void ForwardCalculate(int d) override;
  // BackwardCalculateTo(d, 0).
  void BackwardCalculate(int d) override;
  // new CQeNN(*this, share, makeStatic), owned by the caller.
  CQeBaseLayer* Clone(bool share, bool makeStatic) const override;
  const char* GetId() const override { return "CQeNN"; }
  // True when a layer is dynamic or a connection lies on or above the
  // diagonal.
  bool IsDynamic() const override;
  // Serialize(ar, 1).
  void Serialize(QeRTArchive& ar) override;
  void print(std::ostream& os, int width) override;

  // Overrides of CQeConnSink: the input layer's net input and its derivative.
  int GetSinkDepth() const override { return 2; }
  QeMathLA::vector<double>& GetSink(int d) override;
  QeMathLA::vector<double>& GetDerivSource(int d) override;

  // Virtual operations appended by this class, in table order.

  // Releases every layer and connection and the static network.
  virtual void EraseLayers();
  // Appends the layer (ownership shared with the caller) and grows the
  // connection matrix by an empty row and column.
  virtual void AppendLayer(LayerPtr& layer);
  // Puts layer in place of layer i when its sink and source sizes equal the
  // old layer's, and rewires the connections of row i and column i to it;
  // otherwise (or for a null layer) changes nothing. Weights are kept.
  virtual void ReplaceLayer(int i, LayerPtr& layer);
  // Layer i, 0 <= i < GetNumLayers(); owned by the network.
  virtual CQeBaseLayer* GetLayer(int i);
  virtual CQeBaseLayer* GetInputLayer();
  virtual CQeBaseLayer* GetOutputLayer();
  virtual int GetNumLayers() const;
  // Attaches conn from layer j into layer i, replacing what was at (i, j).
  // The connection is not re-dimensioned: it must fit the two layers.
  // Both overloads do nothing when i or j is not the index of a layer.
  virtual void CreateConnection(ConnectionPtr& conn, int i, int j);
  // A new connection from layer j into layer i with zero weights.
  virtual void CreateConnection(int i, int j, int depth, CQeConnection::ConnectionScheme scheme);
  // The connection at (i, j), owned by the network; null for an empty entry,
  // an index outside the matrix or a network without layers.
  virtual CQeConnection* GetConnection(int i, int j);
  // The weight matrix of a slot of the existing connection at (i, j).
  virtual QeMathLA::matrix<double>& GetConnectionMatrix(int i, int j, int slot);

  // Scaling. From multipliers and biases: scaled = x * mult + bias, and the
  // inverse pair 1 / mult, -bias / mult (a multiplier below 1e-10 in
  // magnitude counts as 1.0 there). A bias of another length than mult counts
  // as zeros; an empty mult switches the side off. From a sample matrix (rows
  // are samples, columns channels): per column mean and standard deviation
  // sigma, mult = 1 / sigma, bias = -mean / sigma; the mean is rounded to
  // single precision, a sigma below 1e-10 counts as 1.0. Each setter
  // releases the static network.
  virtual void SetInputScaling(QeMathLA::vector<double>& mult, QeMathLA::vector<double>& bias);
  virtual void SetInputScaling(QeMathLA::matrix<float>& samples);
  virtual void SetOutputScaling(QeMathLA::vector<double>& mult, QeMathLA::vector<double>& bias);
  virtual void SetOutputScaling(QeMathLA::matrix<float>& samples);
  // The scaling vectors themselves; changes through the references take
  // effect at the next call that reads them. Evaluation reads the input
  // multipliers and biases and the output inverse pair.
  virtual QeMathLA::vector<double>& GetInScaleMult();
  virtual QeMathLA::vector<double>& GetInScaleBias();
  virtual QeMathLA::vector<double>& GetInInvScaleMult();
  virtual QeMathLA::vector<double>& GetInInvScaleBias();
  virtual QeMathLA::vector<double>& GetOutScaleMult();
  virtual QeMathLA::vector<double>& GetOutScaleBias();
  virtual QeMathLA::vector<double>& GetOutInvScaleMult();
  virtual QeMathLA::vector<double>& GetOutInvScaleBias();

  // Forward pass at depth d: layer `from` computes its activations from the
  // net input it holds, then every later layer that is not constant takes
  // the sum of its incoming connections in column order. Layers before
  // `from` keep their state.
  virtual void ForwardCalculateFrom(int d, int from);
  // Backward pass at depth d from the output layer down to layer `to`, from
  // the derivative with respect to the outputs in place.
  virtual void BackwardCalculateTo(int d, int to);
  // Every element of gradient accumulator slot 3 becomes 0.0.
  virtual void ClearGradientAccum();
  // Every element of diagonal-Hessian accumulator slot 5 becomes 0.0.
  virtual void ClearDiagHessAccum();

  // Evaluation of an input in engineering units: the input layer's net input
  // takes x (cleared first; a longer x is cut), the input scaling is applied
  // and the network runs forward.
  virtual void CalculateOutput(const QeMathLA::vector<double>& x);
  // Element k goes to input position k modulo the input PE count; positions
  // not written keep their values.
  virtual void CalculateOutput(const QeMathLA::vector<float>& x);
  // One row (modulo the row count) of a sample matrix, written as above.
  virtual void CalculateOutput(const QeMathLA::matrix<float>& samples, int row);
  // The output activations in engineering units. y is replaced by a new
  // vector when its length differs from the output PE count.
  virtual void GetOutput(QeMathLA::vector<double>& y) const;

  // Backward pass at depth 0 from the output derivative in place, then the
  // weight derivative into slot 2 of every connection, added into slot 3
  // when `accumulate` is set (in the same pass over the slots, unless a
  // slot shares storage with another that the call writes).
  virtual void CalculateGradient(bool accumulate);
  // Sets the output derivative to g (a shorter g leaves zeros), then as
  // above.
  virtual void CalculateGradient(const QeMathLA::vector<double>& g, bool accumulate);
  // Diagonal second-derivative terms of every weight into slot 4 (added into
  // slot 5 when `accumulate` is set), for an error whose first derivative
  // with respect to the outputs is the output derivative in place and whose
  // second derivative is diag(v). Needs the depth-0 forward and backward
  // passes of the sample first. The result, and the depth-1 vectors it
  // leaves, are those of one depth-1 forward and backward pass per weight;
  // on a feed-forward network of library layers with finite weights, whose
  // vectors and slots the passes write share no storage with what they
  // read, only the part of each pass that can change a bit is run.
  virtual void CalculateDiagHess(const QeMathLA::vector<double>& v, bool accumulate);
  // Derivative of output k with respect to every input at the last operating
  // point; with `scaled` in engineering units (input multiplier times output
  // inverse multiplier, each 1.0 when its side is off), otherwise in the
  // network's scaled units. Overwrites slot 2 and the output derivative.
  virtual void CalculateSensitivity(int k, bool scaled, QeMathLA::vector<double>& out);
  // Puts a dynamic network into the state another network of the same shape
  // holds (its depth-0 activations and net-input derivatives).
  virtual void InitializeDynamics(const CQeNN* from);
  // Puts a dynamic network into the steady state of input x.
  virtual void InitializeDynamics(const QeMathLA::vector<double>& x);
  // Evaluates at `in` and stores d output k / d input m, in engineering
  // units, at out[k modulo its length]; out keeps its length and its other
  // elements.
  virtual void RunGradient(const QeMathLA::vector<double>& in, QeMathLA::vector<double>& out, int m,
                           int k);
  // Sweeps input m over `points` values from low to high (in scaled units,
  // written over the scaled input), the other inputs held at `in`, and
  // records output k in engineering units, or with `derivative` its
  // derivative with respect to input m, at each point. points < 1 empties out.
  virtual void RunUnivariate(const QeMathLA::vector<double>& in, QeMathLA::vector<double>& out,
                             int m, int k, bool derivative, double low, double high, int points);

  virtual void SetTagArray(const QeTagArray& tags);
  virtual QeTagArray& GetTagArray();
  // The static counterpart: this network when it is not dynamic, else a
  // separate network derived on demand. Never null; owned by this network
  // and valid until it releases it.
  virtual CQeNN* GetStaticNN();
  // Archived and printed; no computation uses it.
  virtual void SetPeriod(int period);
  virtual int GetPeriod() const;
  // Stores or loads the network record; n weight slots of every connection
  // are stored (below 1: all). A failure throws int -1.
  virtual void Serialize(QeRTArchive& ar, int n);

  // The slot of the existing connection at (i, j) shares m's storage.
  // Releases the static network.
  void SetConnectionMatrix(QeMathLA::matrix<double>& m, int i, int j, int slot);

  static int GetVersion() { return 1; }

 private:
  // Internal to the library, as every member below marked hidden: the
  // routes of the passes, CQeNNRoutes.h.
  struct __attribute__((visibility("hidden"))) Routes;

  // The routes of the present structure, rebuilt when it changed; null for
  // a class derived from CQeNN, whose passes take every layer and
  // connection through the virtual lookups it may have replaced.
  __attribute__((visibility("hidden"))) Routes* CurrentRoutes();
  // Drops the routes; the next pass rebuilds them.
  __attribute__((visibility("hidden"))) void ForgetRoutes();
  // target cleared and v added into it over the common length, as the
  // default Set of an endpoint leaves it; false, with nothing changed, when
  // the two overlap.
  __attribute__((visibility("hidden"))) static bool SetCleared(QeMathLA::vector<double>& target,
                                                               const QeMathLA::vector<double>& v);
  // ForwardCalculateFrom(d, from) of this class, over its routes.
  __attribute__((visibility("hidden"))) void RunForward(const Routes& routes, int d, int from);
  // BackwardCalculateTo(d, to) of this class, over its routes.
  __attribute__((visibility("hidden"))) void RunBackward(const Routes& routes, int d, int to);
  // CalculateGradient(accumulate); `routes` null for a derived class.
  __attribute__((visibility("hidden"))) void Gradient(const Routes* routes, bool accumulate);
  // ClearSink(d) of layer i, then the ForwardPropagate(d) of every
  // connection feeding it in column order, the first product written
  // straight into the cleared net input where the endpoint allows.
  __attribute__((visibility("hidden"))) void FeedLayer(const Routes& routes, int i, int d);
  // The backward twin: ClearDerivSink(d) of layer i, then BackwardPropagate(d)
  // of every connection it feeds, destinations in order.
  __attribute__((visibility("hidden"))) void FeedBackLayer(const Routes& routes, int i, int d);
  // CalculateDiagHess without the passes whose terms provably cannot change
  // a bit; false, with nothing changed, where that cannot be shown for this
  // network and these inputs (CalculateDiagHess then runs every pass).
  __attribute__((visibility("hidden"))) bool DiagHessSparse(Routes& routes,
                                                            const QeMathLA::vector<double>& v,
                                                            bool accumulate);
  // The depth-1 pass along weight (r, q) of c at (i, j), as CalculateDiagHess
  // defines it, with the slot-4 term it gives.
  __attribute__((visibility("hidden"))) double DiagHessPass(CQeConnection& c, int i, int j, int r,
                                                            int q,
                                                            const QeMathLA::vector<double>& v);
  // Visits every connection in row order: f(c, i, j).
  template <class F>
  void ForEachConnection(F&& f) const {
    const int n = GetNumLayers();
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        if (CQeConnection* c = ConnectionAt(i, j)) f(*c, i, j);
  }

  // Derives the static network when there is none.
  void CreateStatic();
  // Deletes a separate static network; the field becomes null.
  void DestroyStatic();
  // Copy constructor, static form: layer i, fed by itself through c, becomes
  // its steady-state sub-network.
  void MakeSteadyStateLayer(int i, CQeConnection& c);
  // The stored entry at (i, j); the indices must be in range.
  CQeConnection* ConnectionAt(int i, int j) const { return m_connections(i, j).get(); }
  void SetScaling(bool input, QeMathLA::vector<double>& mult, QeMathLA::vector<double>& bias);
  void SetScaling(bool input, const QeMathLA::matrix<float>& samples);
  // Shares the four vectors into the input (or output) scaling and drops
  // the static network, which was derived with the old scaling.
  void StoreScaling(bool input, const QeMathLA::vector<double>& mult,
                    const QeMathLA::vector<double>& bias, const QeMathLA::vector<double>& invMult,
                    const QeMathLA::vector<double>& invBias);
  // Multiplies the input layer's depth-0 net input by the input multipliers
  // and adds the biases, when input scaling is on.
  void ScaleInput();
  // Fills the input layer's depth-0 net input from `in`, wrapping, and
  // scales it.
  void LoadInput(const QeMathLA::vector<double>& in);

  QeTagArray m_tagArray;
  QeMathLA::vector<double> m_inScaleMult;
  QeMathLA::vector<double> m_inScaleBias;
  QeMathLA::vector<double> m_inInvScaleMult;
  QeMathLA::vector<double> m_inInvScaleBias;
  QeMathLA::vector<double> m_outScaleMult;
  QeMathLA::vector<double> m_outScaleBias;
  QeMathLA::vector<double> m_outInvScaleMult;
  QeMathLA::vector<double> m_outInvScaleBias;
  std::vector<LayerPtr> m_layers;
  QeMathLA::matrix<ConnectionPtr> m_connections;
  int m_period;
  CQeNN* m_staticNN;
  Routes* m_routes = nullptr;  // owned; never copied
};

// Both call the network's virtual Serialize(ar); the archive's direction
// decides between storing and loading.
QENN_API QeRTArchive& operator<<(QeRTArchive& ar, CQeNN& net);
QENN_API QeRTArchive& operator>>(QeRTArchive& ar, CQeNN& net);
// Calls the network's virtual print with width 10.
QENN_API std::ostream& operator<<(std::ostream& os, CQeNN& net);

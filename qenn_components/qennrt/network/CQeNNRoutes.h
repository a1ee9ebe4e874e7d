// What the network's passes precompute from its structure: for every layer
// the connections feeding it and the connections it feeds, in the order the
// passes visit them, and the working storage of the second-derivative pass.
//
// Internal to the network's own sources. The routes describe the layer list
// and connection matrix they were built from. The layer list changes only
// through the network's own operations, each of which drops the routes; the
// connection matrix may be shared with an assigned network, which can change
// its entries in place, so CQeNN::CurrentRoutes compares it with the
// network's own on every call and rebuilds the routes when they differ. They
// are never copied with the network.
#pragma once

#include <vector>

#include <qennrt/network/CQeNN.h>

struct __attribute__((visibility("hidden"))) CQeNN::Routes {
  // One connection seen from a layer: `other` is its source layer for the
  // layer it feeds, its destination layer for the layer it is fed by.
  struct Link {
    CQeConnection* connection;
    int other;
    // The connection is of exactly class CQeConnection.
    bool exact;
  };

  // The structure the routes describe: layer i is layers[i], the connection
  // at (i, j) is entries[i * n + j].
  std::vector<CQeBaseLayer*> layers;
  std::vector<CQeConnection*> entries;

  // Connections (i, j) of layer i for ascending j: feeding[feedBegin[i]] up
  // to feeding[feedBegin[i + 1]]. Connections (k, i) from layer i for
  // ascending k: fed[fedBegin[i]] up to fed[fedBegin[i + 1]].
  std::vector<int> feedBegin;
  std::vector<Link> feeding;
  std::vector<int> fedBegin;
  std::vector<Link> fed;

  // Whether layer i is a library layer (QeElements::IsLibraryLayer).
  std::vector<char> libraryLayer;

  // Every connection lies below the diagonal (source index below the
  // destination index), and no layer object appears twice in the list.
  bool feedForward = false;

  // Working storage of CalculateDiagHess, kept so that a call allocates
  // nothing once it has run on the network's present sizes.
  std::vector<double> arena;
  std::vector<double> terms;
  std::vector<int> state;

  bool Describes(const std::vector<LayerPtr>& list, const QeMathLA::matrix<ConnectionPtr>& m) const;
  void Build(const std::vector<LayerPtr>& list, const QeMathLA::matrix<ConnectionPtr>& m);
};

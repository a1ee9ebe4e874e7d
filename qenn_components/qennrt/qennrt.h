// The whole public interface of the runtime library.
//
// Hosts include this one header and link qemo_nnrt::qemo_nnrt. Everything it
// declares is exported from libqemo_nnrt.so or is header-only.
#pragma once

#include <qennrt/platform/QeExport.h>
#include <qennrt/platform/QePlatform.h>

// Containers, kernels, decomposition.
#include <qennrt/mathla/QeMathLA.h>

// Endpoints, layers, connection.
#include <qennrt/elements/CQeBaseLayer.h>
#include <qennrt/elements/CQeConnSink.h>
#include <qennrt/elements/CQeConnSource.h>
#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeRybLayer.h>
#include <qennrt/elements/CQeSigmoidLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>

// Archive stream and tag array.
#include <qennrt/persistence/QeArchiveError.h>
#include <qennrt/persistence/QeArchiveLimits.h>
#include <qennrt/persistence/QeRTArchive.h>
#include <qennrt/persistence/QeRecord.h>
#include <qennrt/persistence/QeTagArray.h>

// The network.
#include <qennrt/network/CQeNN.h>

// Layer factory and plug-in layer types.
#include <qennrt/factory/CQeNNLayerFactory.h>
#include <qennrt/factory/CQePluginLoader.h>

// The whole public interface of the runtime library.
//
// Hosts include this one header and link qemo_nnrt::qemo_nnrt.
#pragma once

#include <qennrt/platform/QeExport.h>
#include <qennrt/platform/QePlatform.h>

// The linear algebra core: containers, kernels and decomposition.
//
// vector<T>, matrix<T> and slice<T> share storage on copy (see QeVector.h);
// the kernels work on logical shapes and settle mismatched lengths by the
// shorter one (see QeKernels.h).
#pragma once

#include <qennrt/mathla/QeCorrectlyRounded.h>
#include <qennrt/mathla/QeKernels.h>
#include <qennrt/mathla/QeMatrix.h>
#include <qennrt/mathla/QeSlice.h>
#include <qennrt/mathla/QeVector.h>

// ---- decomposition ----------------------------------------------------------
#include <qennrt/mathla/QeSingularValueDecomposition.h>

// The largest eigenvalue modulus of a small dense matrix, without the
// eigenvalues themselves.
//
// rho(A) = lim ||A^k||^(1/k): A is squared repeatedly, rescaled after each
// squaring to keep its entries near 1, and the logarithms of the scales add
// up to log ||A^k|| for k = 2^48. Whatever factor separates ||A^k||
// from rho^k (a complex pair's rotation, a Jordan block's polynomial growth,
// a non-normal transient) enters the result as its logarithm divided by k,
// far below the precision of any use here. A nilpotent matrix gives 0.
#pragma once

#include <vector>

namespace qeident {

// a: n x n, row-major.
double LargestEigenvalueModulus(std::vector<double> a, int n);

}  // namespace qeident

// Include first in every translation unit of the models that uses Eigen.
//
// GCC 12 reports false "may be used uninitialized" warnings inside its own
// AVX-512 intrinsic headers when Eigen vectorises reductions with
// -march=native; the diagnostic is silenced for these translation units only.
#pragma once
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <Eigen/Core>

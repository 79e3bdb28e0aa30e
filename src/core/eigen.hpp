// Eigen, with the compiler settings every translation unit that uses it needs.
// Include it before any other header that pulls in Eigen (core/arrays.hpp does).
//
// GCC 12 reports false "may be used uninitialized" warnings inside its own
// AVX-512 intrinsic headers when Eigen vectorises products and reductions
// under -march=native. The diagnostic is silenced for the rest of each
// translation unit that includes this header: the warning is emitted at
// instantiation time, after a push/pop pair would already have closed.
#pragma once
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <Eigen/Core>

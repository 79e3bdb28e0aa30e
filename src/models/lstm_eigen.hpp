// Eigen for the LSTM sources. GCC 12 reports false "may be used
// uninitialized" warnings inside its own AVX-512 intrinsics once Eigen's
// matrix-product packing is inlined; they are silenced for these headers only.
// Include this before any other header that pulls in Eigen.
#pragma once
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <Eigen/Core>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

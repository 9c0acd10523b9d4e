// Native vectors of W doubles (and of W 64-bit lane masks) for the engine's
// and the statistics' loops: W = 2 is SSE2, W = 4 AVX2 inside functions that
// carry that target.
#pragma once

#include <cstdint>

namespace tidewell {
namespace portfolio {

template <int W>
struct Lanes;
template <>
struct Lanes<2> {
    typedef double V __attribute__((vector_size(16)));
    typedef std::int64_t I __attribute__((vector_size(16)));
};
template <>
struct Lanes<4> {
    typedef double V __attribute__((vector_size(32)));
    typedef std::int64_t I __attribute__((vector_size(32)));
};

}  // namespace portfolio
}  // namespace tidewell

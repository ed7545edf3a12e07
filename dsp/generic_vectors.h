// Whether the compiler has the generic vector types and __builtin_shufflevector
// (GCC from 12, Clang) that the plain kernels' whole-row forms are written
// in; without them the kernels keep their per-sample loops. The _LE form
// also asks for little-endian lanes, for kernels that reinterpret bytes as
// wider lanes. A build may define DSP_GENERIC_VECTORS as 0 to take the
// per-sample loops anyway (checkasm's unvectorised plain kit).
#pragma once

#if defined(DSP_GENERIC_VECTORS)
// as the build asks
#elif defined(__GNUC__) && (defined(__clang__) || __GNUC__ >= 12)
#define DSP_GENERIC_VECTORS 1
#else
#define DSP_GENERIC_VECTORS 0
#endif

#if DSP_GENERIC_VECTORS && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define DSP_GENERIC_VECTORS_LE 1
#else
#define DSP_GENERIC_VECTORS_LE 0
#endif

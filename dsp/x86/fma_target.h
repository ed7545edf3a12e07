// Code between DSP_FMA_BEGIN and DSP_FMA_END is built for FMA on top of the
// file's own instruction set, under gcc and clang alike; callers check the
// processor for FMA before they call it.
#pragma once

#if defined(__clang__)
#define DSP_FMA_BEGIN _Pragma("clang attribute push(__attribute__((target(\"fma\"))), apply_to = function)")
#define DSP_FMA_END _Pragma("clang attribute pop")
#else
#define DSP_FMA_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"fma\")")
#define DSP_FMA_END _Pragma("GCC pop_options")
#endif

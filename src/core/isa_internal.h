// Instruction-set regions for GCC and Clang. Functions defined between
// TAVORIN_TARGET_BEGIN(features) and TAVORIN_TARGET_END are compiled for the
// named features and the rest of the file for the baseline CPU; callers pick a
// region's entry points at run time after checking the CPU.
//
// Open a region only after every #include: an inline function of a header
// compiled inside it could be the copy the linker keeps for the whole library.
#pragma once

#define TAVORIN_PRAGMA(x) _Pragma(#x)

#if defined(__clang__)
// Clang has no target pragma; the attribute reaches every function declared
// in the region, member functions and function templates included.
#define TAVORIN_TARGET_BEGIN(features) \
  TAVORIN_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
// Clang's generic tuning already vectorises with 512-bit registers.
#define TAVORIN_TARGET_BEGIN_512(features) TAVORIN_TARGET_BEGIN(features)
#define TAVORIN_TARGET_END TAVORIN_PRAGMA(clang attribute pop)
// GCC 12 warns inside its own AVX-512 headers (undefined pass-through
// operands); Clang's headers need no silencing.
#define TAVORIN_INTRINSIC_WARNINGS_OFF
#define TAVORIN_INTRINSIC_WARNINGS_ON
#else
#define TAVORIN_TARGET_BEGIN(features) TAVORIN_PRAGMA(GCC push_options) TAVORIN_PRAGMA(GCC target(features))
// GCC otherwise auto-vectorises AVX-512 regions with 256-bit registers.
#define TAVORIN_TARGET_BEGIN_512(features) \
  TAVORIN_PRAGMA(GCC push_options) TAVORIN_PRAGMA(GCC target(features, "prefer-vector-width=512"))
#define TAVORIN_TARGET_END TAVORIN_PRAGMA(GCC pop_options)
#define TAVORIN_INTRINSIC_WARNINGS_OFF                                                     \
  TAVORIN_PRAGMA(GCC diagnostic push) TAVORIN_PRAGMA(GCC diagnostic ignored "-Wuninitialized") \
      TAVORIN_PRAGMA(GCC diagnostic ignored "-Wmaybe-uninitialized")
#define TAVORIN_INTRINSIC_WARNINGS_ON TAVORIN_PRAGMA(GCC diagnostic pop)
#endif

// The pyramid's vector code built for AVX-512 (-march=skylake-avx512) in its
// own namespace: the library calls it only on a CPU that has it.

#define PELORIX_VECTOR_WIDE 1
#include "denoise_pyramid_vector.cc"

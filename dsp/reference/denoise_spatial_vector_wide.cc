// The spatial stage's vector code built for AVX-512 (-march=skylake-avx512)
// in its own namespace: the library calls it only on a CPU that has it.

#define PELORIX_VECTOR_WIDE 1
#include "denoise_spatial_vector.cc"

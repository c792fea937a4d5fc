// Horizontal synthesis of one row of the "QXV1".."QXV7" reconstruction: three lifting levels that
// turn the four bands of a row (R values) into R signed samples. The plain form and the vector form
// round differently; the vector form exists as a plain reference of its rules and as the SIMD code.
#pragma once

#include <cstdint>

namespace qx::codec::qxvx {

// row: R values (band 0 at 0, band 1 at R/8, band 2 at R/4, band 3 at R/2); work0, work1: R values
// of work space each; out: R samples.
using SynthesisFn = void (*)(const std::int16_t* row, int R, std::int16_t* work0,
                             std::int16_t* work1, std::int8_t* out);

void SynthesizeRowPlain(const std::int16_t* row, int R, std::int16_t* work0, std::int16_t* work1,
                        std::int8_t* out);
// The vector form's rules written out value by value: the reference of the SIMD code.
void SynthesizeRowVectorRef(const std::int16_t* row, int R, std::int16_t* work0,
                            std::int16_t* work1, std::int8_t* out);
// The vector form: SSE2 where the build has it, MMX in 32-bit x86 builds without SSE2, else the
// reference.
void SynthesizeRowVector(const std::int16_t* row, int R, std::int16_t* work0, std::int16_t* work1,
                         std::int8_t* out);

// Whether SynthesizeRowVector runs SIMD code in this build.
bool VectorSynthesisIsSimd();

// The vector form in AVX2 (on x86 builds; only to be called when VectorSynthesisAvx2Usable()).
// Reads row[R/8 - 1], the value before the first level's high band, without using it.
void SynthesizeRowVectorAvx2(const std::int16_t* row, int R, std::int16_t* work0,
                             std::int16_t* work1, std::int8_t* out);
// Whether this processor runs the AVX2 kernels (never with QXCAM_NO_VECTOR=1).
bool VectorSynthesisAvx2Usable();

// Every kernel of the vector form this build and processor can run, the reference first; they
// all give the same results. Returns how many were stored.
struct VectorSynthesisKernel {
  const char* name;
  SynthesisFn synthesize;
};
constexpr int kMaxVectorSynthesisKernels = 4;
int VectorSynthesisKernels(VectorSynthesisKernel out[kMaxVectorSynthesisKernels]);

// The fastest kernel of the vector form on this processor.
SynthesisFn BestVectorSynthesis();

}  // namespace qx::codec::qxvx

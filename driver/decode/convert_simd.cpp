// The vector forms of the row-pair kernel of the 24-bit conversion, SSSE3 (16 pixels of two rows
// per step) and AVX2 (32 pixels per step), and the SSE2 copy; the plain reference and the choice
// among them are in convert.cpp. All forms compute the same integers: 16-bit lanes, high halves
// of signed 16 x 16 products (an arithmetic shift by 16), unsigned saturation to bytes.
#include <cstring>

#include "driver/decode/decode_internal.h"

#if CAM_X86_VECTOR
#include <immintrin.h>
// Set to 0 or 1 and never left undefined, so the tests below use #if. With 0, none of the
// intrinsic code is compiled and plain forwarding bodies take its place.
#define QX_X86 1
#else
#define QX_X86 0
#endif

namespace qxdecode {

#if QX_X86
namespace {

// B, G, R of 16 pixels into 48 bytes B G R B G R ...
__attribute__((target("ssse3"))) inline void StoreBgr16(__m128i b, __m128i g, __m128i r,
                                                        uint8_t* out) {
  // Interleaves B with G and R with zero, then joins them as words, giving four-byte groups B G R
  // 0. The shuffle drops every fourth byte: each of c0 to c3 ends with 12 pixel bytes at the
  // bottom and four zero bytes on top, because a mask index of -1 yields zero.
  const __m128i zero = _mm_setzero_si128();
  const __m128i bgLo = _mm_unpacklo_epi8(b, g), bgHi = _mm_unpackhi_epi8(b, g);
  const __m128i rLo = _mm_unpacklo_epi8(r, zero), rHi = _mm_unpackhi_epi8(r, zero);
  const __m128i mask = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m128i c0 = _mm_shuffle_epi8(_mm_unpacklo_epi16(bgLo, rLo), mask);
  const __m128i c1 = _mm_shuffle_epi8(_mm_unpackhi_epi16(bgLo, rLo), mask);
  const __m128i c2 = _mm_shuffle_epi8(_mm_unpacklo_epi16(bgHi, rHi), mask);
  const __m128i c3 = _mm_shuffle_epi8(_mm_unpackhi_epi16(bgHi, rHi), mask);
  __m128i* o = reinterpret_cast<__m128i*>(out);
  // The zeroed tops let the four 12-byte pieces be joined by OR into three full registers: 12 + 4,
  // then 8 + 8, then 4 + 12 bytes. Exactly 48 bytes are written, so nothing past pixel 15 is
  // touched.
  _mm_storeu_si128(o, _mm_or_si128(c0, _mm_slli_si128(c1, 12)));
  _mm_storeu_si128(o + 1, _mm_or_si128(_mm_srli_si128(c1, 4), _mm_slli_si128(c2, 8)));
  _mm_storeu_si128(o + 2, _mm_or_si128(_mm_srli_si128(c2, 8), _mm_slli_si128(c3, 4)));
}

}  // namespace

// The target attribute enables SSSE3 for this function alone, so a caller must first know that the
// CPU has it; GetRowPairKernel checks this. No pointer needs alignment.
__attribute__((target("ssse3"))) void RowPairSsse3(const uint8_t* y0, const uint8_t* y1,
                                                   const uint8_t* v, const uint8_t* u,
                                                   uint8_t* out0, uint8_t* out1, uint32_t width,
                                                   uint8_t lumaXor, uint8_t chromaXor) {
  // The XOR masks bring both inputs to the form the arithmetic expects: unsigned luma and signed
  // chroma. With chromaXor 0x80 a stored chroma byte of 228 (0xE4) becomes 0x64, which is +100; a
  // mask of 0 leaves the bytes as they are.
  const __m128i lx = _mm_set1_epi8(char(lumaXor)), cx = _mm_set1_epi8(char(chromaXor));
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1), six = _mm_set1_epi16(6);
  // The factors work on chroma times 4, since the high half of a product divides by 65536: 29032 *
  // 4 / 65536 is about 1.772. Without the scaling that factor would have to be about 116130, too
  // large for a signed 16-bit lane.
  const __m128i kB = _mm_set1_epi16(29032), kGb = _mm_set1_epi16(-5638);
  const __m128i kGr = _mm_set1_epi16(-11701), kR = _mm_set1_epi16(22970);
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i u8 =
        _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2)), cx);
    const __m128i v8 =
        _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2)), cx);
    // Unpacking a byte with itself and shifting right arithmetically by 8 sign-extends it, as
    // SSSE3 has no direct widening instruction. Byte 0x9C becomes 0x9C9C, then -100, then -400
    // after the scaling by 4.
    const __m128i cb4 = _mm_slli_epi16(_mm_srai_epi16(_mm_unpacklo_epi8(u8, u8), 8), 2);
    const __m128i cr4 = _mm_slli_epi16(_mm_srai_epi16(_mm_unpacklo_epi8(v8, v8), 8), 2);
    const __m128i tB = _mm_mulhi_epi16(_mm_add_epi16(cb4, one), kB);
    // Each green product is cut to its high half before the addition, and the order matters for
    // the result. For cb = cr = 20 the halves are -7 and -15, giving -22, whereas adding the full
    // products first would give -21.
    const __m128i tG =
        _mm_add_epi16(_mm_mulhi_epi16(_mm_sub_epi16(cb4, six), kGb), _mm_mulhi_epi16(cr4, kGr));
    const __m128i tR = _mm_mulhi_epi16(_mm_add_epi16(cr4, one), kR);
    // Doubles each chroma term, because two neighbouring pixels share a sample: the low half
    // serves pixels 0 to 7, the high half pixels 8 to 15.
    const __m128i tBlo = _mm_unpacklo_epi16(tB, tB), tBhi = _mm_unpackhi_epi16(tB, tB);
    const __m128i tGlo = _mm_unpacklo_epi16(tG, tG), tGhi = _mm_unpackhi_epi16(tG, tG);
    const __m128i tRlo = _mm_unpacklo_epi16(tR, tR), tRhi = _mm_unpackhi_epi16(tR, tR);
    const uint8_t* rows[2] = {y0, y1};
    uint8_t* outs[2] = {out0, out1};
    // Row 0's pixels are stored before row 1's luma is loaded, so the output must not overlap
    // input still to be read. CamConvertToRgb24 arranges this by copying the row pairs at risk.
    for (int r = 0; r < 2; ++r) {
      const __m128i yv =
          _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + x)), lx);
      const __m128i ylo = _mm_unpacklo_epi8(yv, zero), yhi = _mm_unpackhi_epi8(yv, zero);
      // The sums stay between -227 and 480, far from 16-bit overflow, and the pack does the
      // clamping: luma 200 with cb = 100 gives 200 + 177 = 377, stored as 255.
      const __m128i b = _mm_packus_epi16(_mm_add_epi16(ylo, tBlo), _mm_add_epi16(yhi, tBhi));
      const __m128i g = _mm_packus_epi16(_mm_add_epi16(ylo, tGlo), _mm_add_epi16(yhi, tGhi));
      const __m128i rr = _mm_packus_epi16(_mm_add_epi16(ylo, tRlo), _mm_add_epi16(yhi, tRhi));
      StoreBgr16(b, g, rr, outs[r] + 3 * x);
    }
  }
  // Up to 15 pixels remain. x is a multiple of 16 here, so x / 2 lands exactly on the chroma
  // sample of the next pixel.
  if (x < width) {
    RowPairPlain(y0 + x, y1 + x, v + x / 2, u + x / 2, out0 + 3 * x, out1 + 3 * x, width - x,
                 lumaXor, chromaXor);
  }
}

#if CAM_X86_AVX2
// Defined on x86 only when CAM_X86_AVX2 is set; GetRowPairKernel names it under the same
// condition, and the two must stay in step.
__attribute__((target("avx2"))) void RowPairAvx2(const uint8_t* y0, const uint8_t* y1,
                                                 const uint8_t* v, const uint8_t* u, uint8_t* out0,
                                                 uint8_t* out1, uint32_t width, uint8_t lumaXor,
                                                 uint8_t chromaXor) {
  const __m256i lx = _mm256_set1_epi8(char(lumaXor));
  const __m128i cx = _mm_set1_epi8(char(chromaXor));
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi16(1);
  const __m256i six = _mm256_set1_epi16(6);
  const __m256i kB = _mm256_set1_epi16(29032), kGb = _mm256_set1_epi16(-5638);
  const __m256i kGr = _mm256_set1_epi16(-11701), kR = _mm256_set1_epi16(22970);
  uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m128i u16 =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x / 2)), cx);
    const __m128i v16 =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x / 2)), cx);
    // The widening keeps sample order across the lanes: chroma 0 to 7 in the low lane, 8 to 15 in
    // the high one. The unpacking below relies on that.
    const __m256i cb4 = _mm256_slli_epi16(_mm256_cvtepi8_epi16(u16), 2);
    const __m256i cr4 = _mm256_slli_epi16(_mm256_cvtepi8_epi16(v16), 2);
    const __m256i tB = _mm256_mulhi_epi16(_mm256_add_epi16(cb4, one), kB);
    const __m256i tG = _mm256_add_epi16(_mm256_mulhi_epi16(_mm256_sub_epi16(cb4, six), kGb),
                                        _mm256_mulhi_epi16(cr4, kGr));
    const __m256i tR = _mm256_mulhi_epi16(_mm256_add_epi16(cr4, one), kR);
    // In-lane unpacking pairs chroma k of each 128-bit lane with pixels 2k and 2k+1 of the
    // matching luma unpack below.
    const __m256i tBlo = _mm256_unpacklo_epi16(tB, tB), tBhi = _mm256_unpackhi_epi16(tB, tB);
    const __m256i tGlo = _mm256_unpacklo_epi16(tG, tG), tGhi = _mm256_unpackhi_epi16(tG, tG);
    const __m256i tRlo = _mm256_unpacklo_epi16(tR, tR), tRhi = _mm256_unpackhi_epi16(tR, tR);
    const uint8_t* rows[2] = {y0, y1};
    uint8_t* outs[2] = {out0, out1};
    for (int r = 0; r < 2; ++r) {
      const __m256i yv =
          _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + x)), lx);
      const __m256i ylo = _mm256_unpacklo_epi8(yv, zero), yhi = _mm256_unpackhi_epi8(yv, zero);
      const __m256i b =
          _mm256_packus_epi16(_mm256_add_epi16(ylo, tBlo), _mm256_add_epi16(yhi, tBhi));
      const __m256i g =
          _mm256_packus_epi16(_mm256_add_epi16(ylo, tGlo), _mm256_add_epi16(yhi, tGhi));
      const __m256i rr =
          _mm256_packus_epi16(_mm256_add_epi16(ylo, tRlo), _mm256_add_epi16(yhi, tRhi));
      // The packs keep pixel order: lane 0 holds pixels 0..15, lane 1 pixels 16..31.
      StoreBgr16(_mm256_castsi256_si128(b), _mm256_castsi256_si128(g), _mm256_castsi256_si128(rr),
                 outs[r] + 3 * x);
      StoreBgr16(_mm256_extracti128_si256(b, 1), _mm256_extracti128_si256(g, 1),
                 _mm256_extracti128_si256(rr, 1), outs[r] + 3 * x + 48);
    }
  }
  // Up to 31 pixels go to the SSSE3 form, which passes its own remainder to the plain one. A width
  // of 54 splits into 32, 16 and 6 pixels.
  if (x < width) {
    RowPairSsse3(y0 + x, y1 + x, v + x / 2, u + x / 2, out0 + 3 * x, out1 + 3 * x, width - x,
                 lumaXor, chromaXor);
  }
}
#endif  // CAM_X86_AVX2

#else

// GetRowPairKernel refers to this name on every platform, so a definition has to exist even
// without vector code.
void RowPairSsse3(const uint8_t* y0, const uint8_t* y1, const uint8_t* v, const uint8_t* u,
                  uint8_t* out0, uint8_t* out1, uint32_t width, uint8_t lumaXor,
                  uint8_t chromaXor) {
  RowPairPlain(y0, y1, v, u, out0, out1, width, lumaXor, chromaXor);
}
void RowPairAvx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* v, const uint8_t* u,
                 uint8_t* out0, uint8_t* out1, uint32_t width, uint8_t lumaXor, uint8_t chromaXor) {
  RowPairPlain(y0, y1, v, u, out0, out1, width, lumaXor, chromaXor);
}

#endif

#if QX_X86
// The ranges must not overlap, as for memcpy, but may have any alignment. For n = 150 the loop
// moves 128 bytes and memcpy the last 22; below 64 bytes memcpy does all the work.
__attribute__((target("sse2"))) void CopyBytesSse2(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m128i* s = reinterpret_cast<const __m128i*>(src + i);
    __m128i* d = reinterpret_cast<__m128i*>(dst + i);
    const __m128i a = _mm_loadu_si128(s), b = _mm_loadu_si128(s + 1);
    const __m128i c = _mm_loadu_si128(s + 2), e = _mm_loadu_si128(s + 3);
    _mm_storeu_si128(d, a);
    _mm_storeu_si128(d + 1, b);
    _mm_storeu_si128(d + 2, c);
    _mm_storeu_si128(d + 3, e);
  }
  if (i < n) std::memcpy(dst + i, src + i, n - i);
}
#else
// Keeps the name available to CopyBytes, which calls it without a platform test.
void CopyBytesSse2(uint8_t* dst, const uint8_t* src, size_t n) {
  std::memcpy(dst, src, n);
}
#endif

}  // namespace qxdecode

// The row kernels of the codecs' vector 16-bit conversion (ConvertVector16): w pixels of signed
// luma, their chroma (w/2 each), the gain (64: none; else 0..128, computed in 16-bit lanes),
// mirrored or not, into w 5-5-5 words. Every form gives the plain conversion's words.
#pragma once

#include <cstdint>

namespace qx::codec {

using Row16Fn = void (*)(const std::int8_t* yRow, const std::int8_t* uRow, const std::int8_t* vRow,
                         int w, int gain, bool mirror, std::uint8_t* row);
void ConvertRow16Plain(const std::int8_t* yRow, const std::int8_t* uRow, const std::int8_t* vRow,
                       int w, int gain, bool mirror, std::uint8_t* row);
void ConvertRow16Sse2(const std::int8_t* yRow, const std::int8_t* uRow, const std::int8_t* vRow,
                      int w, int gain, bool mirror, std::uint8_t* row);
void ConvertRow16Avx2(const std::int8_t* yRow, const std::int8_t* uRow, const std::int8_t* vRow,
                      int w, int gain, bool mirror, std::uint8_t* row);

}  // namespace qx::codec

// Stream configuration of the decoder: geometry, buffers, code lookup, dequantisation tables and
// the choice of variants.
#include <cstring>

#include "driver/decode/decode_internal.h"
#include "driver/decode/frame_decode.h"

namespace {

// Prepares a FrameDecodeState for decoding. CamComputeStreamGeometry checks the output size and
// derives the decode size, which CamSetDecodeGeometry turns into the state's plane offsets and
// strides. CamAttachDecodeBuffers has to come after that, as it measures the coefficient buffer
// against FrameSize, and it fills the code lookup in the caller's memory. CamBuildDequantTables
// expands QuantWord, in the bit layout CamFormQuantWord packs, through the three small arrays here
// into steps, offsets, knee and one 256-entry table per band.
constexpr uint32_t kStepOfCode[8] = {1, 2, 4, 8, 16, 1, 1, 1};
constexpr uint32_t kOffsetOfCode[8] = {0, 2, 4, 8, 16, 32, 0, 0};
constexpr uint32_t kKneeOfCode[4] = {0, 32, 64, 96};

}  // namespace

CamGeometryStatus CamComputeStreamGeometry(int32_t biWidth, int32_t biHeight, uint16_t biPlanes,
                                           uint16_t biBitCount, uint32_t biCompression,
                                           uint32_t biSizeImage, CamStreamGeometry* geometry) {
  CamStreamGeometry g = {};
  g.OutputCompression = biCompression;
  g.OutputPlanes = biPlanes;
  g.OutputBitCount = biBitCount;
  g.OutputWidth = uint32_t(biWidth);
  g.OutputHeight = uint32_t(biHeight);
  g.OutputImageSize = biSizeImage;
  bool ok = biWidth > 0 && biHeight > 0 && biWidth <= 4096 && biHeight <= 4096;
  // A refused size counts as 0 x 0, so the products below stay within 32 bits: at most 4096 x
  // 4096.
  const uint32_t w = ok ? uint32_t(biWidth) : 0;
  const uint32_t h = ok ? uint32_t(biHeight) : 0;
  g.OutputYOffset = 0;
  g.OutputUOffset = w * h;
  g.OutputVOffset = w * h + w * h / 4;
  // 160 x 120 enlarged by 11/10 and 6/5 gives 176 x 144; 28800 is 160 x 120 x 12 / 8.
  if (w == 176) {
    g.DecodeWidth = 160;
    g.DecodeHeight = 120;
    g.DecodedBytes = 28800;
    g.UpscaleOutput = 1;
  } else if (w == 352) {
    g.DecodeWidth = 320;
    g.DecodeHeight = 240;
    g.DecodedBytes = 115200;
    g.UpscaleOutput = 1;
  } else {
    g.DecodeWidth = w;
    g.DecodeHeight = h;
    g.DecodedBytes = biSizeImage;
    g.UpscaleOutput = 0;
  }
  // The decoder works on whole stripes of 32 x 4 and row arrays of at most 640 values.
  ok = ok && g.DecodeWidth >= 32 && g.DecodeWidth % 32 == 0 && g.DecodeHeight >= 8 &&
       g.DecodeHeight % 4 == 0 && g.DecodeWidth <= CAM_MAX_DECODE_WIDTH &&
       g.DecodeHeight <= CAM_MAX_DECODE_HEIGHT;
  // Written even when the size is refused, so the status alone tells whether the geometry can be
  // used.
  if (geometry) *geometry = g;
  return ok ? CAM_GEOMETRY_OK : CAM_GEOMETRY_BAD_SIZE;
}

void CamSetDecodeGeometry(FrameDecodeState* state, const CamStreamGeometry* geometry) {
  const uint32_t w = geometry->DecodeWidth;
  const uint32_t h = geometry->DecodeHeight;
  state->DecodeWidth = w;
  state->DecodeHeight = h;
  state->OutputPlanes = geometry->OutputPlanes;
  state->OutputBitCount = geometry->OutputBitCount;
  state->OutputCompression = geometry->OutputCompression;
  state->DecodedBytes = geometry->DecodedBytes;
  state->LumaSize = w * h;
  // 12 bits a pixel: a full luma plane and two chroma planes of a quarter of its size. 320 x 240
  // gives 76800 + 2 x 19200 = 115200.
  state->FrameSize = w * h * 12 / 8;
  state->RowPairStride = 2 * w;
  state->HalfWidth = w / 2;
  state->QuarterWidth = w / 4;
  state->EighthWidth = w / 8;
  state->SixteenthWidth = w / 16;
  state->HalfHeight = h / 2;
  state->QuarterHeight = h / 4;
  state->LumaBlocksPerRow = w / 16;
  state->ChromaBlocksPerRow = w / 32;
  state->YOffset = 0;
  state->UOffset = w * h;
  state->VOffset = w * h * 5 / 4;
  // CamFormQuantWord fills only 24 bits, so no header can produce this value.
  state->QuantWord = 0xFFFFFFFFu;
  state->TablesStale = 1;
  state->Knee = state->Band3Offset = state->Band2Offset = state->Band1Offset = 0;
  state->Band3Step = state->Band2Step = state->Band1Step = state->Band0Step = 0;
  state->OutputWidth = geometry->OutputWidth;
  state->OutputHeight = geometry->OutputHeight;
}

CamDecodeBufferSizes CamGetDecodeBufferSizes(const CamStreamGeometry* geometry) {
  CamDecodeBufferSizes sizes = {};
  sizes.CodeLookupBytes = CAM_CODE_LOOKUP_BYTES;
  // The 8 extra bytes cover the largest skip CamAttachDecodeBuffers makes to reach its boundary.
  sizes.CoefficientBytes = geometry->DecodeWidth * geometry->DecodeHeight * 12 / 8 + 8;
  const uint64_t outputPixels = uint64_t(geometry->OutputWidth) * geometry->OutputHeight;
  if (geometry->OutputCompression == 0 || geometry->OutputCompression == 2) {
    sizes.ConversionBytes = uint32_t(outputPixels * 36 / 8);
  } else if (geometry->UpscaleOutput) {
    sizes.ConversionBytes = 152064;
  }
  return sizes;
}

bool CamAttachDecodeBuffers(FrameDecodeState* state, CodeTableEntry* codeLookup,
                            uint32_t codeLookupBytes, void* coefficientBuffer,
                            uint32_t coefficientBufferBytes) {
  if (!codeLookup || codeLookupBytes < CAM_CODE_LOOKUP_BYTES || !coefficientBuffer) return false;
  const uintptr_t start = reinterpret_cast<uintptr_t>(coefficientBuffer);
  // Ranges from 1 to 8: a start 3 past a boundary skips 5, an aligned one skips a full 8.
  const uintptr_t skip = 8 - start % 8;  // the first 8-byte boundary above the start
  // The skip is compared first so that the unsigned subtraction cannot wrap. A refusal leaves the
  // state untouched.
  if (coefficientBufferBytes < skip || coefficientBufferBytes - skip < state->FrameSize) {
    return false;
  }
  state->CodeLookup = codeLookup;
  state->Coefficients = static_cast<int8_t*>(coefficientBuffer) + skip;
  state->CoefficientCapacity = uint32_t(coefficientBufferBytes - skip);
  // Needs CodeLookup set above, since the table is written through it.
  CamBuildCodeTable(state);
  return true;
}

void CamSelectDecoders(FrameDecodeState* state, uint32_t hasMmx, uint32_t videoSetting) {
  // Bit 0 alone decides between normal and mirrored, for both the decoder and the raw copy.
  const bool normal = (videoSetting & 1) != 0;
  if (hasMmx) {
    state->DecodeFrame =
        normal ? CamDecodeCompressedFrameVector : CamDecodeCompressedFrameVectorMirrored;
  } else {
    state->DecodeFrame =
        normal ? CamDecodeCompressedFrameScalar : CamDecodeCompressedFrameScalarMirrored;
  }
  state->CopyFrame = normal ? CamCopyRawFrameNormal : CamCopyRawFrameMirrored;
}

QuantWord CamFormQuantWord(const uint8_t* header) {
  // The two top bits come from header[3] and become the knee code: 0x80 there gives code 2, a knee
  // of 64.
  return uint32_t(header[5]) + 256u * header[6] +
         65536u * ((uint32_t(header[7]) & 0x3F) | (uint32_t(header[3]) & 0xC0));
}

void CamBuildCodeTable(FrameDecodeState* state) {
  CodeTableEntry* lookup = state->CodeLookup;
  for (uint32_t i = 0; i < 64; ++i) lookup[i] = {0, 0};  // windows beginning with 00
  for (const CamCodeRow& row : CAM_CODE_TABLE) {
    // A code owns each 8-bit window that starts with it, so one lookup finds it whatever bits
    // follow. A 3-bit code 5 would fill the 32 entries 160..191.
    const uint32_t span = 1u << (8 - row.Length);
    for (uint32_t i = 0; i < span; ++i) lookup[row.Code * span + i] = {row.Value, row.Length};
  }
  qxdecode::BuildUnpackLookup(state);
}

void CamBuildDequantTables(FrameDecodeState* state) {
  const uint32_t q = state->QuantWord;
  state->Band3Offset = kOffsetOfCode[(q >> 1) & 7];
  state->Band2Offset = kOffsetOfCode[(q >> 4) & 7];
  state->Band1Offset = kOffsetOfCode[(q >> 7) & 7];
  state->Band3Step = kStepOfCode[(q >> 10) & 7];
  state->Band2Step = kStepOfCode[(q >> 13) & 7];
  state->Band1Step = kStepOfCode[(q >> 16) & 7];
  state->Band0Step = kStepOfCode[(q >> 19) & 7];
  state->Knee = kKneeOfCode[(q >> 22) & 3];
  // Signed copies, because the coded values multiplied by them run from -128 to 127.
  const int32_t steps[4] = {int32_t(state->Band0Step), int32_t(state->Band1Step),
                            int32_t(state->Band2Step), int32_t(state->Band3Step)};
  const int32_t offsets[4] = {0, int32_t(state->Band1Offset), int32_t(state->Band2Offset),
                              int32_t(state->Band3Offset)};
  const int32_t knee = int32_t(state->Knee);
  for (int32_t v = -128; v <= 127; ++v) {
    const int32_t x0 = v * steps[0];
    // Band 0 has no offset; beyond the knee its slope doubles, without a jump at the knee itself.
    // With step 4 and knee 32, v = 8 stays 32 and v = 10 gives 2 x 40 - 32 = 48.
    state->Dequant[0][v + 128] = x0 > knee ? 2 * x0 - knee : x0 < -knee ? 2 * x0 + knee : x0;
    for (int band = 1; band < 4; ++band) {
      const int32_t x = v * steps[band];
      // The offset pushes values away from zero while zero stays zero: step 2 and offset 8 turn 3
      // into 14 and -3 into -14.
      state->Dequant[band][v + 128] = x > 0 ? x + offsets[band] : x < 0 ? x - offsets[band] : 0;
    }
  }
}

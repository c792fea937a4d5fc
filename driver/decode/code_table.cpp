// The code table of the compressed stream, in a file of its own so that the codecs link it
// without the decoder.
#include "driver/decode/shared.h"

const CamCodeRow CAM_CODE_TABLE[CAM_CODE_TABLE_ROWS] = {
    {19, 0x4, 4},   {20, 0x5, 4},   {21, 0x6, 4}, {22, 0x7, 4},  {1, 0xC, 4},
    {2, 0x38, 6},   {3, 0x39, 6},   {4, 0x3A, 6}, {255, 0xD, 4}, {254, 0x3C, 6},
    {253, 0x3D, 6}, {252, 0x3E, 6}, {33, 0x2, 2}, {34, 0x3F, 6}, {35, 0x3B, 6},
};

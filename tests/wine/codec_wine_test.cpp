// The decompressors under the system's Video for Windows manager: (a) every fixture frame through
// ICOpen, ICGetInfo, ICDecompressQuery/Begin, ICDecompress, ICDecompressEnd and ICClose, and
// (b) AVI files through AVIFileOpen and AVIStreamGetFrame, each compared with the bitmaps the Linux
// libraries made of the same frames, in the vector and in the plain forms.
//
//   codec_wine_test FIXTURE_DIR      (prints "RESULT <passed> <failed>" last)
//   codec_wine_test --absent         (after an uninstall: no FourCC opens a decompressor)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/qxvx/synthesis.h"
#include "tests/wine/wine_check.h"
#include "tests/wine/wine_vfw.h"

namespace {

using qx::wine_test::Check;

// Returns false only when the file cannot be opened, and then leaves data as it was. An empty file
// counts as read and gives an empty vector.
bool ReadFile(const std::string& path, std::vector<unsigned char>& data) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  data.clear();
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return true;
}

// Reads s[0] to s[3] without checking the length, so s must hold at least four characters.
FOURCC ToFourCC(const char* s) {
  return MakeFourCC(s[0], s[1], s[2], s[3]);
}

// With nothing after the equals sign, _putenv removes the variable, so the vector form runs with
// it absent and not merely empty. The setting is process-wide and lasts until the next call, so
// each case sets its own mode before it opens anything.
void SetMode(bool vector) {
  _putenv(vector ? "QXCAM_NO_VECTOR=" : "QXCAM_NO_VECTOR=1");
}

// The fields not set here stay zero, biClrUsed among them, so no colour table is announced. For a
// compressed frame size is its length in bytes; the output headers pass 0.
BITMAPINFOHEADER Header(int w, int h, int bits, FOURCC compression, DWORD size) {
  BITMAPINFOHEADER b{};
  b.biSize = 40;
  b.biWidth = w;
  b.biHeight = h;
  b.biPlanes = 1;
  b.biBitCount = static_cast<WORD>(bits);
  b.biCompression = compression;
  b.biSizeImage = size;
  return b;
}

// Copies up to the terminating null, so the ICINFO names are compared by content and not by
// address.
std::u16string Text(const char16_t* s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s));
}

// Takes one fixture frame through a whole codec session on a single handle: plain messages first,
// then the extended ones, then the state block. The expected bitmap comes from the .v file for the
// vector form and the .s file for the plain one. A failed check is recorded and the case goes on,
// except where a fixture or the handle is missing.
void FrameCase(const std::string& dir, const char* name, const char* fourcc, int w, int h, int bits,
               bool vector) {
  const std::string tag = std::string(name) + (vector ? " (vector)" : " (plain)");
  std::vector<unsigned char> frame, expected;
  if (!ReadFile(dir + "\\" + name + ".frame", frame) ||
      !ReadFile(dir + "\\" + name + (vector ? ".v" : ".s"), expected)) {
    Check(false, tag + ": fixture missing");
    return;
  }
  SetMode(vector);
  const FOURCC fcc = ToFourCC(fourcc);
  HIC hic = ICOpen(ICTYPE_VIDEO, fcc, ICMODE_DECOMPRESS);
  Check(hic != nullptr, tag + ": ICOpen");
  if (!hic) return;
  ICINFO info{};
  Check(ICGetInfo(hic, &info, sizeof info) == sizeof info, tag + ": ICGetInfo size");
  const bool qxv0 = fcc == ToFourCC("QXV0");
  Check(Text(info.szName) == (qxv0 ? u"QXV0_32.DLL" : u"QXVX_32.DLL"), tag + ": ICINFO name");
  Check(Text(info.szDescription) == u"Telvoza 32-bit Compressor", tag + ": ICINFO description");
  Check(info.fccType == ICTYPE_VIDEO, tag + ": ICINFO type");
  // The manager passes the handler as the caller spelled it; "QXVX" reports the last one opened.
  Check(info.fccHandler == fcc, tag + ": ICINFO handler");

  // The compressed length travels in biSizeImage; ICDecompress has no separate argument for it.
  BITMAPINFOHEADER in = Header(w, h, 12, fcc, static_cast<DWORD>(frame.size()));
  // The image size starts at 0, so the size check after ICM_DECOMPRESS_BEGIN passes only if the
  // codec has filled it in.
  BITMAPINFOHEADER out = Header(w, h, bits, BI_RGB, 0);
  Check(ICSendMessage(hic, ICM_DECOMPRESS_QUERY, reinterpret_cast<DWORD_PTR>(&in),
                      reinterpret_cast<DWORD_PTR>(&out)) == ICERR_OK,
        tag + ": ICDecompressQuery");
  // Picks a width that differs from w but stays within 640: 160 becomes 320 and 320 becomes 640,
  // while 640 would give 1280 and so falls back to 160.
  BITMAPINFOHEADER wide = Header(w * 2 > 640 ? 160 : w * 2, h, bits, BI_RGB, 0);
  Check(ICSendMessage(hic, ICM_DECOMPRESS_QUERY, reinterpret_cast<DWORD_PTR>(&in),
                      reinterpret_cast<DWORD_PTR>(&wide)) == static_cast<LRESULT>(ICERR_BADFORMAT),
        tag + ": ICDecompressQuery of another size");
  BITMAPINFOHEADER suggested{};
  // With no output header the answer is the size of the format in bytes, 40, and not an error
  // code.
  Check(ICSendMessage(hic, ICM_DECOMPRESS_GET_FORMAT, reinterpret_cast<DWORD_PTR>(&in), 0) == 40,
        tag + ": ICDecompressGetFormatSize");
  // The suggestion is 24-bit whatever depth this case decodes to. Its size rounds the width up to
  // a multiple of four pixels: a width of 162 counts as 164, so 120 rows give 164 * 120 * 3 =
  // 59040 bytes.
  Check(ICSendMessage(hic, ICM_DECOMPRESS_GET_FORMAT, reinterpret_cast<DWORD_PTR>(&in),
                      reinterpret_cast<DWORD_PTR>(&suggested)) == ICERR_OK &&
            suggested.biBitCount == 24 && suggested.biCompression == BI_RGB &&
            suggested.biSizeImage == static_cast<DWORD>(((w + 3) & ~3) * h * 3),
        tag + ": ICDecompressGetFormat");
  Check(ICSendMessage(hic, ICM_DECOMPRESS_BEGIN, reinterpret_cast<DWORD_PTR>(&in),
                      reinterpret_cast<DWORD_PTR>(&out)) == ICERR_OK,
        tag + ": ICDecompressBegin");
  Check(out.biSizeImage == expected.size(),
        tag + ": output size " + std::to_string(out.biSizeImage));
  // The 16 extra bytes hold a marker value; the first of them is checked after decoding to catch a
  // write past the end.
  std::vector<unsigned char> bitmap(expected.size() + 16, 0xEE);
  const DWORD r = ICDecompress(hic, 0, &in, frame.data(), &out, bitmap.data());
  Check(r == ICERR_OK, tag + ": ICDecompress answered " + std::to_string(static_cast<long>(r)));
  Check(std::memcmp(bitmap.data(), expected.data(), expected.size()) == 0,
        tag + ": bitmap equals the Linux build's");
  Check(bitmap[expected.size()] == 0xEE, tag + ": nothing written past the bitmap");
  if (!qxv0) {
    // A frame cut short: the codec reads no further than biSizeImage and refuses it.
    BITMAPINFOHEADER cut = in;
    cut.biSizeImage = 200;
    // Holds exactly the 200 bytes announced in the header. The fixture frame must itself be at
    // least that long, or the range would run past its end.
    std::vector<unsigned char> part(frame.begin(), frame.begin() + 200);
    // The copy holds the good picture and the marker bytes, so the comparison after the refusal
    // covers both.
    std::vector<unsigned char> before = bitmap;
    // ICDecompress returns an unsigned DWORD. Going through LONG restores the sign before
    // widening: ICERR_ABORT, -10, comes back as 4294967286 and would not compare equal in a 64-bit
    // LRESULT without that step.
    Check(static_cast<LRESULT>(static_cast<LONG>(
              ICDecompress(hic, 0, &cut, part.data(), &out, bitmap.data()))) == ICERR_ABORT,
          tag + ": a truncated frame is refused");
    Check(bitmap == before, tag + ": a refused frame leaves the bitmap");
  }
  Check(ICSendMessage(hic, ICM_DECOMPRESS_END, 0, 0) == ICERR_OK, tag + ": ICDecompressEnd");

  // The extended messages with their published record, and the state block.
  std::vector<unsigned char> bitmapEx(expected.size(), 0);
  // Both rectangles start at 0,0 and span the full w by h, so this asks for the same picture as
  // the plain messages did.
  ICDECOMPRESSEX ex{0, &in, frame.data(), &out, bitmapEx.data(), 0, 0, w, h, 0, 0, w, h};
  const auto exP = reinterpret_cast<DWORD_PTR>(&ex);
  Check(ICSendMessage(hic, ICM_DECOMPRESSEX_QUERY, exP, sizeof ex) == ICERR_OK,
        tag + ": ICDecompressExQuery");
  ex.xSrc = 8;
  Check(ICSendMessage(hic, ICM_DECOMPRESSEX_QUERY, exP, sizeof ex) ==
            static_cast<LRESULT>(ICERR_BADPARAM),
        tag + ": ICDecompressExQuery of part of a frame");
  // exP points at this same record, so the offset must be undone before the begin and decompress
  // messages read it.
  ex.xSrc = 0;
  Check(ICSendMessage(hic, ICM_DECOMPRESSEX_BEGIN, exP, sizeof ex) == ICERR_OK,
        tag + ": ICDecompressExBegin");
  Check(ICSendMessage(hic, ICM_DECOMPRESSEX, exP, sizeof ex) == ICERR_OK, tag + ": ICDecompressEx");
  Check(bitmapEx == expected, tag + ": ICDecompressEx bitmap");
  Check(ICSendMessage(hic, ICM_DECOMPRESSEX_END, 0, 0) == ICERR_OK, tag + ": ICDecompressExEnd");
  unsigned char state[8] = {};
  Check(ICSendMessage(hic, ICM_GETSTATE, reinterpret_cast<DWORD_PTR>(state), sizeof state) == 8 &&
            state[4] == 2 && state[5] == 0,
        tag + ": ICGetState");
  // The state carries the codec's own code and not the one it was opened with: a handle opened as
  // QXV4 still sends QXVX.
  const char* own = qxv0 ? "QXV0" : "QXVX";
  std::memcpy(state, own, 4);
  Check(ICSendMessage(hic, ICM_SETSTATE, reinterpret_cast<DWORD_PTR>(state), sizeof state) == 8,
        tag + ": ICSetState");
  Check(ICClose(hic) == ICERR_OK, tag + ": ICClose");
}

// Decodes one AVI file through the system's AVIFile layer, which finds the decompressor itself.
// Needs AVIFileInit to have run. What is opened is released in reverse order: frame getter,
// stream, file.
void AviCase(const std::string& dir, const char* name, int w, int h, int frames, bool vector) {
  const std::string tag = std::string(name) + (vector ? " (vector)" : " (plain)");
  SetMode(vector);
  PAVIFILE file = nullptr;
  const long r =
      AVIFileOpenA(&file, (dir + "\\" + name).c_str(), OF_READ | OF_SHARE_DENY_WRITE, nullptr);
  Check(r == 0 && file != nullptr, tag + ": AVIFileOpen answered " + std::to_string(r));
  if (!file) return;
  PAVISTREAM stream = nullptr;
  Check(AVIFileGetStream(file, &stream, streamtypeVIDEO, 0) == 0 && stream,
        tag + ": AVIFileGetStream");
  if (stream) {
    Check(AVIStreamLength(stream) == frames,
          tag + ": stream length " + std::to_string(AVIStreamLength(stream)));
    // Every frame is a key frame: the manager seeks to the frame itself, never back to frame 0.
    for (int i = 0; i < frames; ++i)
      Check(AVIStreamFindSample(stream, i, FIND_KEY | FIND_PREV) == i,
            tag + ": frame " + std::to_string(i) + " is a key frame");
    BITMAPINFOHEADER want = Header(w, h, 24, BI_RGB, 0);
    PGETFRAME get = AVIStreamGetFrameOpen(stream, &want);
    Check(get != nullptr, tag + ": AVIStreamGetFrameOpen");
    if (get) {
      // Backwards first: every frame must decode on its own (each is a key frame).
      for (int pass = 0; pass < 2; ++pass) {
        for (int k = 0; k < frames; ++k) {
          // With three frames the first pass asks for 2, 1, 0 and the second for 0, 1, 2.
          const int i = pass == 0 ? frames - 1 - k : k;
          const std::string at = tag + " frame " + std::to_string(i);
          std::vector<unsigned char> expected;
          if (!ReadFile(dir + "\\" + name + "." + std::to_string(i) + (vector ? ".v" : ".s"),
                        expected)) {
            Check(false, at + ": fixture missing");
            continue;
          }
          auto* bi = static_cast<BITMAPINFOHEADER*>(AVIStreamGetFrame(get, i));
          Check(bi != nullptr, at + ": AVIStreamGetFrame");
          if (!bi) continue;
          Check(bi->biWidth == w && bi->biHeight == h && bi->biBitCount == 24, at + ": format");
          // The frame comes back as a packed bitmap: header, then four bytes for each colour table
          // entry, then the pixels. The memory belongs to the frame getter, so it is compared at
          // once and not freed here.
          const auto* bits =
              reinterpret_cast<const unsigned char*>(bi) + bi->biSize + 4 * bi->biClrUsed;
          Check(std::memcmp(bits, expected.data(), expected.size()) == 0,
                at + ": picture equals the Linux build's");
        }
      }
      AVIStreamGetFrameClose(get);
    }
    AVIStreamRelease(stream);
  }
  AVIFileRelease(file);
}

// The 32-bit build's vector synthesis (MMX) against the plain statement of its rules, on random
// rows of every width, with values as frames carry them and over the whole 16-bit range.
void VectorSynthesisKernel() {
  using namespace qx::codec::qxvx;
  // Checked first because the comparison below would prove nothing about SIMD code if the plain
  // form stood in for it.
  Check(VectorSynthesisIsSimd(), "the 32-bit build has a SIMD vector synthesis");
  // The fixed seed gives the same rows on every run, so a mismatch can be reproduced.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    // Drops the low eight bits, which repeat with short periods in a generator of this kind; the
    // 24 left are enough for the widest span.
    return seed >> 8;
  };
  std::int16_t row[640], w0a[640], w1a[640], w0b[640], w1b[640];
  std::int8_t outA[640], outB[640];
  int mismatches = 0;
  for (int iter = 0; iter < 2000; ++iter) {
    // Width goes by iter modulo 4 and span by iter modulo 3, so twelve rows in succession cover
    // every pairing of the two.
    const int R = (iter % 4 == 0) ? 80 : (iter % 4 == 1) ? 160 : (iter % 4 == 2) ? 320 : 640;
    // Centred on zero, the spans give -32768 to 32767, -600 to 600 and -40 to 40.
    const std::uint32_t span = iter % 3 == 0 ? 65536 : iter % 3 == 1 ? 1201 : 81;
    for (int i = 0; i < R; ++i)
      row[i] =
          static_cast<std::int16_t>(static_cast<int>(next() % span) - static_cast<int>(span / 2));
    SynthesizeRowVectorRef(row, R, w0a, w1a, outA);
    SynthesizeRowVector(row, R, w0b, w1b, outB);
    // The lengths are in bytes: R / 4 and R / 2 values of two bytes each, and R output bytes. For
    // R = 160 that is 80, 160 and 160; the rest of the arrays is never set and must not be
    // compared.
    if (std::memcmp(w0a, w0b, R / 4 * 2) != 0 || std::memcmp(w1a, w1b, R / 2 * 2) != 0 ||
        std::memcmp(outA, outB, R) != 0)
      ++mismatches;
  }
  Check(mismatches == 0,
        "vector synthesis equals its rules (" + std::to_string(mismatches) + " rows differ)");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: codec_wine_test FIXTURE_DIR | --absent\n");
    return 2;
  }
  if (std::strcmp(argv[1], "--absent") == 0) {
    for (const char* fourcc : {"QXVX", "QXV1", "QXV4", "QXV7", "QXV0"}) {
      HIC hic = ICOpen(ICTYPE_VIDEO, ToFourCC(fourcc), ICMODE_DECOMPRESS);
      Check(hic == nullptr, std::string(fourcc) + ": no decompressor opens after the uninstall");
      // A decompressor that does open has already failed the check; it is closed so that the loop
      // can go on to the next code.
      if (hic) ICClose(hic);
    }
    return qx::wine_test::Result();
  }
  const std::string dir = argv[1];
  // Needs no fixtures, so it runs ahead of the lists.
  VectorSynthesisKernel();
  char name[64], fourcc[8];
  int w, h, bits, frames;
  if (std::FILE* f = std::fopen((dir + "\\cases.txt").c_str(), "r")) {
    // The widths in the format leave room for the terminating null in name and fourcc. Reading
    // stops at the first entry that does not yield all five fields, which includes the end of the
    // file.
    while (std::fscanf(f, "%63s %7s %d %d %d", name, fourcc, &w, &h, &bits) == 5)
      for (bool vector : {true, false}) FrameCase(dir, name, fourcc, w, h, bits, vector);
    std::fclose(f);
  } else {
    // Recorded as a failure and not an early return, so the AVI cases still run and the result is
    // still reported.
    Check(false, "cases.txt missing");
  }
  // The AVIFile library must be initialised before any AviCase and is released by AVIFileExit
  // after the last.
  AVIFileInit();
  if (std::FILE* f = std::fopen((dir + "\\avis.txt").c_str(), "r")) {
    // Same layout as cases.txt, but the last number is the count of frames in the file and not a
    // bit depth.
    while (std::fscanf(f, "%63s %7s %d %d %d", name, fourcc, &w, &h, &frames) == 5)
      for (bool vector : {true, false}) AviCase(dir, name, w, h, frames, vector);
    std::fclose(f);
  } else {
    Check(false, "avis.txt missing");
  }
  AVIFileExit();
  return qx::wine_test::Result();
}

// The driver entry and message handling of both decompressors, through their DriverProc.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "codecs/qxv0/qxv0.h"
#include "codecs/qxvx/qxvx.h"
#include "driver/decode/cpu.h"
#include "tests/codecs/codec_test_util.h"

namespace qx::codec::test {
namespace {

// Sends driver and ICM messages to both decompressors through their DriverProc and checks the
// replies, the blocks they fill and the record they keep. A Deliverable carries what differs
// between the two, and the parameterised tests run once for each. Most tests open a record through
// Session and send messages to it in order, so a later expectation can depend on what an earlier
// message left behind. The two open tests call the procedure directly, because they need the
// ICOPEN block and the raw return value. The last two tests stand outside the parameter set and
// cover the reported handler code and the choice between plain and vector code.
struct Deliverable {
  const char* name;
  DriverProcFn proc;
  FOURCC input;  // a format it accepts
  FOURCC ownTag;
  const char16_t* szName;
  LRESULT hurryUp;
};
// The accepted input and the own tag differ here: the codec is opened as QXV3, but a state block
// is accepted only under QXVX. For kQxv0 the two are the same.
const Deliverable kQxvx{"qxvx",      qxvx::DriverProc, QxvFourCC(3),
                        kFourCCQxvx, u"QXVX_32.DLL",   ICERR_ABORT};
const Deliverable kQxv0{"qxv0",      qxv0::DriverProc, kFourCCQxv0,
                        kFourCCQxv0, u"QXV0_32.DLL",   ICERR_OK};

class Frontend : public ::testing::TestWithParam<Deliverable> {};

// With driver id 0 and no ICOPEN, DRV_OPEN answers a plain 1 and not a record address.
// DRV_CONFIGURE is the one message in the list answered with 0.
TEST_P(Frontend, DriverMessagesWithoutRecord) {
  const DriverProcFn proc = GetParam().proc;
  struct Case {
    UINT msg;
    LRESULT expected;
  };
  for (const Case& c :
       {Case{DRV_LOAD, 1}, Case{DRV_ENABLE, 1}, Case{DRV_DISABLE, 1}, Case{DRV_FREE, 1},
        Case{DRV_OPEN, 1}, Case{DRV_QUERYCONFIGURE, 1}, Case{DRV_INSTALL, 1}, Case{DRV_REMOVE, 1},
        Case{DRV_CONFIGURE, 0}, Case{DRV_CLOSE, 1}}) {
    EXPECT_EQ(proc(0, nullptr, c.msg, 0, 0), c.expected) << "message " << c.msg;
  }
  // ICM messages without a record go to the default driver procedure.
  EXPECT_EQ(proc(1, nullptr, ICM_GETINFO, 0, 0), 0);
  // Ids 0 and 1 both count as having no record; 1 is what DRV_OPEN returns without an ICOPEN, so
  // it must not be dereferenced as a pointer.
  EXPECT_EQ(proc(0, nullptr, ICM_DECOMPRESS_END, 0, 0), 0);
}

TEST_P(Frontend, MessageTableOfAnOpenRecord) {
  Session s(GetParam().proc, GetParam().input);
  BITMAPINFOHEADER in = InputHeader(320, 240, GetParam().input, 0);
  struct Case {
    UINT msg;
    LPARAM p1;
    LPARAM p2;
    LRESULT expected;
  };
  const LPARAM inP = reinterpret_cast<LPARAM>(&in);
  // The rows run in order on one open record. Both end messages give ICERR_ERROR because no row
  // begins a decompression. A null block pointer asks for a size, hence 8 for the state, 568 for
  // the info and 40 for the output format of a given input. The value -1 asks whether a dialog
  // exists, so ICM_ABOUT shows no box here.
  const Case cases[] = {
      {ICM_COMPRESS_GET_FORMAT, 0, 0, ICERR_UNSUPPORTED},
      {ICM_COMPRESS_GET_SIZE, 0, 0, ICERR_UNSUPPORTED},
      {ICM_COMPRESS_QUERY, 0, 0, ICERR_UNSUPPORTED},
      {ICM_COMPRESS_BEGIN, 0, 0, ICERR_UNSUPPORTED},
      {ICM_COMPRESS, 0, 0, ICERR_UNSUPPORTED},
      {ICM_COMPRESS_END, 0, 0, ICERR_UNSUPPORTED},
      {ICM_DRAW_BEGIN, 0, 0, ICERR_UNSUPPORTED},
      {ICM_DRAW_END, 0, 0, ICERR_UNSUPPORTED},
      {ICM_DRAW_QUERY, 0, 0, ICERR_UNSUPPORTED},
      {ICM_DRAW, 0, 0, ICERR_ERROR},
      {ICM_GETDEFAULTKEYFRAMERATE, 0, 0, ICERR_UNSUPPORTED},
      {ICM_GETDEFAULTQUALITY, 0, 0, ICERR_UNSUPPORTED},
      {ICM_GETQUALITY, 0, 0, ICERR_UNSUPPORTED},
      {ICM_SETQUALITY, 0, 0, ICERR_UNSUPPORTED},
      {ICM_USER + 0x123, 0, 0, ICERR_UNSUPPORTED},
      {ICM_CONFIGURE, -1, 0, ICERR_UNSUPPORTED},
      {ICM_CONFIGURE, 0, 0, ICERR_OK},
      {ICM_ABOUT, -1, 0, ICERR_OK},
      {ICM_DECOMPRESS_END, 0, 0, ICERR_ERROR},
      {ICM_DECOMPRESSEX_END, 0, 0, ICERR_ERROR},
      {ICM_GETSTATE, 0, 0, 8},
      {ICM_GETINFO, 0, 0, 568},
      {ICM_DECOMPRESS_GET_FORMAT, 0, 0, ICERR_BADFORMAT},
      {ICM_DECOMPRESS_GET_FORMAT, inP, 0, 40},
      {ICM_DECOMPRESS_GET_PALETTE, inP, 0, ICERR_BADFORMAT},
      {ICM_DECOMPRESS_GET_PALETTE, 0, 0, ICERR_BADFORMAT},
      {ICM_DECOMPRESS_QUERY, inP, 0, ICERR_OK},
      {DRV_USER - 1, 0, 0, 0},  // below 0x4000: the default driver procedure
  };
  for (const Case& c : cases)
    EXPECT_EQ(s.Send(c.msg, c.p1, c.p2), c.expected) << "message 0x" << std::hex << c.msg;
}

TEST_P(Frontend, OpenSetsTheRecordAndRefusesOtherTypes) {
  const DriverProcFn proc = GetParam().proc;
  ICOPEN open{};
  open.fccType = MakeFourCC('v', 'i', 'd', 'c');
  open.fccHandler = GetParam().input;
  open.dwFlags = 0x55;
  // A successful open returns the address of the new record as the driver id, which is why it can
  // be cast back below. The record belongs to the driver and is gone after DRV_CLOSE.
  const LRESULT id = proc(0, nullptr, DRV_OPEN, 0, reinterpret_cast<LPARAM>(&open));
  ASSERT_NE(id, 0);
  auto* rec = reinterpret_cast<CodecInstance*>(id);
  EXPECT_EQ(rec->fccType, ICTYPE_VIDEO);
  EXPECT_EQ(rec->openFlags, 0x55u);
  EXPECT_NE(rec->handler, nullptr);
  EXPECT_EQ(open.dwError, ICERR_OK);
  EXPECT_EQ(proc(static_cast<DWORD_PTR>(id), nullptr, DRV_CLOSE, 0, 0), 1);

  open.fccType = MakeFourCC('a', 'u', 'd', 'c');
  // The first open left ICERR_OK here, so a distinct value is needed to show that a refused type
  // does not write the error field. Running out of memory, in contrast, does set it.
  open.dwError = 12345;
  EXPECT_EQ(proc(0, nullptr, DRV_OPEN, 0, reinterpret_cast<LPARAM>(&open)), 0);
  EXPECT_EQ(open.dwError, 12345);  // untouched
}

TEST_P(Frontend, OpenOutOfMemoryReleasesEverything) {
  // Each budget lets the record and the first buffers through and fails a later allocation; the
  // leak checker of the sanitizer builds sees whether everything was released.
  for (int budget = 0; budget < 4; ++budget) {
    ICOPEN open{};
    open.fccType = ICTYPE_VIDEO;
    open.fccHandler = GetParam().input;
    // The budget is the number of allocations that may still succeed: 0 fails the very first one,
    // 3 lets three through.
    const int previous = vfw::SetLocalAllocBudget(budget);
    const LRESULT id = GetParam().proc(0, nullptr, DRV_OPEN, 0, reinterpret_cast<LPARAM>(&open));
    // The budget outlives the call, so it is put back before the close, the next round and the
    // following tests allocate anything.
    vfw::SetLocalAllocBudget(previous);
    // With a budget of 3, qxv0 opens successfully and its record has to be closed here, or the
    // leak checker would report it. For qxvx the same budget still fails, so it needs at least a
    // fourth allocation.
    if (budget >= 3 && GetParam().proc == qxv0::DriverProc) {  // qxv0 needs only three allocations
      EXPECT_NE(id, 0);
      GetParam().proc(static_cast<DWORD_PTR>(id), nullptr, DRV_CLOSE, 0, 0);
      continue;
    }
    EXPECT_EQ(id, 0) << "budget " << budget;
    EXPECT_EQ(open.dwError, ICERR_MEMORY);
  }
}

TEST_P(Frontend, StateBlock) {
  Session s(GetParam().proc, GetParam().input);
  CodecState st{};
  // The second parameter is a byte count, passed as a pointer only because SendPtr takes pointers.
  // Four bytes cannot hold the eight-byte block, and the reply is 0 bytes written.
  EXPECT_EQ(s.SendPtr(ICM_GETSTATE, &st, reinterpret_cast<void*>(4)), 0);  // too small
  EXPECT_EQ(s.Send(ICM_GETSTATE, reinterpret_cast<LPARAM>(&st), 8), 8);
  EXPECT_EQ(st.value1, 2);
  EXPECT_EQ(st.value2, 0);

  // The values 7 and 9 differ from the defaults 2 and 0, so reading them back proves that the
  // block was stored.
  CodecState mine{GetParam().ownTag, 7, 9};
  EXPECT_EQ(s.Send(ICM_SETSTATE, reinterpret_cast<LPARAM>(&mine), 4), 0);
  EXPECT_EQ(s.Send(ICM_SETSTATE, reinterpret_cast<LPARAM>(&mine), 8), 8);
  CodecState back{};
  s.Send(ICM_GETSTATE, reinterpret_cast<LPARAM>(&back), 8);
  EXPECT_EQ(std::memcmp(&back, &mine, 8), 0);

  CodecState foreign{MakeFourCC('q', 'x', 'v', 'x'), 1, 1};  // the tag must be upper case
  EXPECT_EQ(s.Send(ICM_SETSTATE, reinterpret_cast<LPARAM>(&foreign), 8), 0);
  s.Send(ICM_GETSTATE, reinterpret_cast<LPARAM>(&back), 8);
  // The refused block carried 1, so a 7 here shows that the earlier state survived the refusal.
  EXPECT_EQ(back.value1, 7);

  // A null pointer with size 0 resets the state and still reports 8 bytes.
  EXPECT_EQ(s.Send(ICM_SETSTATE, 0, 0), 8);  // back to the default
  s.Send(ICM_GETSTATE, reinterpret_cast<LPARAM>(&back), 8);
  EXPECT_EQ(back.value1, 2);
}

TEST_P(Frontend, InfoBlock) {
  Session s(GetParam().proc, GetParam().input);
  ICINFO info;
  // The filler makes fields the driver skips recognisable: an unwritten 16-bit character reads
  // back as 0xABAB.
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_EQ(s.Send(ICM_GETINFO, reinterpret_cast<LPARAM>(&info), 100), 0);
  // 568 is six 4-byte fields (24), a 16-character name (32) and two 128-character strings (256
  // each), with 16-bit characters.
  EXPECT_EQ(s.Send(ICM_GETINFO, reinterpret_cast<LPARAM>(&info), sizeof info), 568);
  EXPECT_EQ(info.dwSize, 568u);
  EXPECT_EQ(info.fccType, ICTYPE_VIDEO);
  EXPECT_EQ(info.dwFlags, 0u);
  EXPECT_EQ(info.dwVersion, 0x00010000u);
  EXPECT_EQ(info.dwVersionICM, 0x0104u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.szDescription)),
            u"Telvoza 32-bit Compressor");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.szName)), GetParam().szName);
  EXPECT_EQ(info.szDriver[0], 0xABAB);  // not written
}

TEST_P(Frontend, QueryOutputsAndRectangles) {
  Session s(GetParam().proc, GetParam().input);
  const FOURCC fcc = GetParam().input;
  struct Case {
    int inW, inH, inBits;
    int outW, outH, outBits;
    DWORD outCompression, outSize;
    LRESULT expected;
  };
  // Each refused row departs from an accepted one in a single respect. The 800x600 row has
  // matching input and output, so it is the frame size itself that is refused, while 176x144
  // passes.
  const Case cases[] = {
      {320, 240, 12, 320, 240, 24, BI_RGB, 40, ICERR_OK},
      {320, 240, 12, 320, 240, 16, BI_RGB, 40, ICERR_OK},
      {320, 240, 12, 640, 480, 24, BI_RGB, 40, ICERR_BADFORMAT},   // not the input's size
      {320, 240, 12, 320, -240, 24, BI_RGB, 40, ICERR_BADFORMAT},  // top-down
      {320, 240, 12, 320, 240, 32, BI_RGB, 40, ICERR_BADFORMAT},
      {320, 240, 12, 320, 240, 24, 3, 40, ICERR_BADFORMAT},  // BI_BITFIELDS
      {320, 240, 12, 320, 240, 24, BI_RGB, 44, ICERR_BADFORMAT},
      {320, 240, 16, 320, 240, 24, BI_RGB, 40, ICERR_BADFORMAT},
      {800, 600, 12, 800, 600, 24, BI_RGB, 40, ICERR_BADFORMAT},
      {320, -240, 12, 320, 240, 24, BI_RGB, 40, ICERR_BADFORMAT},
      {176, 144, 12, 176, 144, 24, BI_RGB, 40, ICERR_OK},
  };
  for (const Case& c : cases) {
    BITMAPINFOHEADER in = InputHeader(c.inW, c.inH, fcc, 0);
    in.biBitCount = static_cast<WORD>(c.inBits);
    BITMAPINFOHEADER out = OutputHeader(c.outW, c.outH, c.outBits);
    out.biCompression = c.outCompression;
    out.biSize = c.outSize;
    EXPECT_EQ(s.SendPtr(ICM_DECOMPRESS_QUERY, &in, &out), c.expected)
        << c.inW << "x" << c.inH << " -> " << c.outW << "x" << c.outH << "x" << c.outBits;
  }
  // The other deliverable's formats are not accepted; nor is a header of another size.
  BITMAPINFOHEADER other =
      InputHeader(320, 240, fcc == kFourCCQxv0 ? QxvFourCC(1) : kFourCCQxv0, 0);
  // Only the input is sent, so the refusal cannot come from an output format.
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESS_QUERY, &other), ICERR_BADFORMAT);
  BITMAPINFOHEADER in = InputHeader(320, 240, fcc, 0);
  in.biSize = 44;
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESS_QUERY, &in), ICERR_BADFORMAT);

  // Source rectangles other than the whole frame.
  in = InputHeader(320, 240, fcc, 0);
  BITMAPINFOHEADER out = OutputHeader(320, 240, 24);
  ICDECOMPRESSEX ex{};
  ex.lpbiSrc = &in;
  ex.lpbiDst = &out;
  ex.dxSrc = ex.dxDst = 320;
  ex.dySrc = ex.dyDst = 240;
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESSEX_QUERY, &ex), ICERR_OK);
  // First the origin is moved, then the height is halved; each alone makes the source something
  // other than the whole frame. The reply is ICERR_BADPARAM and not ICERR_BADFORMAT, since both
  // headers are still acceptable.
  ex.xSrc = 8;
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESSEX_QUERY, &ex), ICERR_BADPARAM);
  ex.xSrc = 0;
  ex.dySrc = 120;
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESSEX_QUERY, &ex), ICERR_BADPARAM);
  // A height of -1 stands for the full height, so this is the whole frame again.
  ex.dySrc = -1;
  ex.dyDst = -1;
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESSEX_QUERY, &ex), ICERR_OK);
}

TEST_P(Frontend, GetFormat) {
  Session s(GetParam().proc, GetParam().input);
  // The colours follow the header directly, as in a BITMAPINFO, so the driver can reach them from
  // the header pointer.
  struct {
    BITMAPINFOHEADER h;
    std::uint32_t colours[4];
  } in{InputHeader(176, 144, GetParam().input, 0), {1, 2, 3, 4}}, out{};
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESS_GET_FORMAT, &in.h), 40);
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESS_GET_FORMAT, &in.h, &out.h), ICERR_OK);
  EXPECT_EQ(out.h.biBitCount, 24);
  EXPECT_EQ(out.h.biCompression, BI_RGB);
  // 176 pixels of 3 bytes make 528 bytes a row, already a multiple of four, and 528 x 144 = 76032.
  EXPECT_EQ(out.h.biSizeImage, 76032u);
  EXPECT_EQ(out.h.biWidth, 176);
  in.h.biClrUsed = 3;
  // The size now includes the palette: 40 + 3 x 4 = 52. Only those three entries are copied, so
  // the fourth output colour keeps its zero.
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESS_GET_FORMAT, &in.h), 52);
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESS_GET_FORMAT, &in.h, &out.h), ICERR_OK);
  EXPECT_EQ(out.colours[2], 3u);
  EXPECT_EQ(out.colours[3], 0u);
  // Times four this is 0x100000004, which wraps to 4 in 32 bits and would give a plausible size of
  // 44.
  in.h.biClrUsed = 0x40000001;  // would overflow the size
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESS_GET_FORMAT, &in.h), ICERR_BADFORMAT);
}

TEST_P(Frontend, BeginEndAndImplicitBegin) {
  Session s(GetParam().proc, GetParam().input);
  BITMAPINFOHEADER in = InputHeader(160, 120, GetParam().input, 28810);
  BITMAPINFOHEADER out = OutputHeader(160, 120, 16);
  // Cleared so that the value checked after the begin can only come from the driver.
  out.biSizeImage = 0;
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESS_BEGIN, &in), ICERR_BADFORMAT);  // no output format
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESS_BEGIN, &in, &out), ICERR_OK);
  EXPECT_EQ(out.biSizeImage, 160u * 2 * 120);  // filled in by the begin
  EXPECT_EQ(s.record()->decompressing, 1u);
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESS_BEGIN, &in, &out), ICERR_OK);  // again: recomputed
  // Begins do not nest: one end closes both of them, and the second end finds nothing to close.
  EXPECT_EQ(s.Send(ICM_DECOMPRESS_END), ICERR_OK);
  EXPECT_EQ(s.Send(ICM_DECOMPRESS_END), ICERR_ERROR);

  // A hurry-up decompress without a begin decodes nothing and leaves the implicit begin in force.
  std::vector<std::uint8_t> frame(in.biSizeImage, 0), bitmap(out.biSizeImage, 0xEE);
  ICDECOMPRESSEX ex{};
  ex.dwFlags = ICDECOMPRESS_HURRYUP;
  ex.lpbiSrc = &in;
  ex.lpSrc = frame.data();
  ex.lpbiDst = &out;
  ex.lpDst = bitmap.data();
  // -1 in all four extents means the whole frame.
  ex.dxSrc = ex.dySrc = ex.dxDst = ex.dyDst = -1;
  EXPECT_EQ(s.SendPtr(ICM_DECOMPRESSEX, &ex), GetParam().hurryUp);
  EXPECT_EQ(bitmap[0], 0xEE);
  // ICERR_OK proves that a begin was in force, as an end without one gives ICERR_ERROR. It also
  // clears the state, so that the ICM_DECOMPRESS below has to begin by itself.
  EXPECT_EQ(s.Send(ICM_DECOMPRESSEX_END), ICERR_OK);
  // ICM_DECOMPRESS does not look at its flags.
  ICDECOMPRESS d{ICDECOMPRESS_HURRYUP, &in, frame.data(), &out, bitmap.data(), 0};
  const LRESULT r = s.SendPtr(ICM_DECOMPRESS, &d);
  // Either result passes, because all-zero data need not be a valid frame for both formats; the
  // state left in the record is what counts.
  EXPECT_TRUE(r == ICERR_OK || r == ICERR_ABORT);
  EXPECT_EQ(s.record()->decompressing, 0u);  // the implicit begin was ended
}

TEST_P(Frontend, AboutBoxShowsDescriptionAndName) {
  Session s(GetParam().proc, GetParam().input);
  ::testing::internal::CaptureStderr();  // the Linux message box prints its caption and text
  EXPECT_EQ(s.Send(ICM_ABOUT, 0x1234), ICERR_OK);
  const std::string shown = ::testing::internal::GetCapturedStderr();
  // The expected name is spelled again in narrow characters, since szName is UTF-16 and the
  // captured output is bytes.
  const std::string name = GetParam().proc == qxvx::DriverProc ? "QXVX_32.DLL" : "QXV0_32.DLL";
  EXPECT_EQ(shown, name + ": Telvoza 32-bit Compressor\n");
}

TEST_P(Frontend, StatusProcIsStored) {
  Session s(GetParam().proc, GetParam().input);
  // The address is made up and must only be stored; calling it would crash.
  ICSETSTATUSPROC sp{0, 77, reinterpret_cast<ICSTATUSPROC>(0x1234)};
  EXPECT_EQ(s.SendPtr(ICM_SET_STATUS_PROC, &sp), ICERR_OK);
  EXPECT_EQ(s.record()->statusParam, 77);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s.record()->statusProc), 0x1234u);
}

// The generator turns the name field into the test suffix, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Both, Frontend, ::testing::Values(kQxvx, kQxv0),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QxvxFrontend, HandlerCodeFollowsTheOpen) {
  Session s(qxvx::DriverProc, QxvFourCC(2));
  CodecState st{};
  s.Send(ICM_GETSTATE, reinterpret_cast<LPARAM>(&st), 8);
  EXPECT_EQ(st.tag, QxvFourCC(2));
  ICINFO info{};
  s.Send(ICM_GETINFO, reinterpret_cast<LPARAM>(&info), sizeof info);
  EXPECT_EQ(info.fccHandler, QxvFourCC(2));
  // The block just read carries the tag QXV2, so the codec does not take back its own unmodified
  // state when opened under a numbered code.
  EXPECT_EQ(s.Send(ICM_SETSTATE, reinterpret_cast<LPARAM>(&st), 8), 0);  // only "QXVX" is accepted

  Session v0(qxv0::DriverProc, MakeFourCC('q', 'x', 'v', '0'));  // the case the caller used
  v0.Send(ICM_GETINFO, reinterpret_cast<LPARAM>(&info), sizeof info);
  EXPECT_EQ(info.fccHandler, kFourCCQxv0);
}

}  // namespace
}  // namespace qx::codec::test

namespace qx::codec::test {
namespace {

TEST(CodecCpu, VectorFormsCanBeTurnedOff) {
  // Set before the session opens, because the record takes its synthesis routine at that point.
  setenv("QXCAM_NO_VECTOR", "1", 1);
  EXPECT_FALSE(CodecCpuHasMmx());
  {
    Session s(qxvx::DriverProc, QxvFourCC(1));
    EXPECT_EQ(s.record()->useMmx, 0u);
    EXPECT_EQ(s.record()->synthesis, qxvx::SynthesizeRowPlain);
  }
  // Removed first, or it would hide the effect of the tier limit checked next.
  unsetenv("QXCAM_NO_VECTOR");
  // The driver's tier limit applies to the codecs too.
  const uint32_t previous = CamSetCpuTierLimit(CAM_CPU_PLAIN);
  EXPECT_FALSE(CodecCpuHasMmx());
  CamSetCpuTierLimit(previous);
#if defined(__x86_64__) && CAM_X86_VECTOR
  // On a processor or under a limit that leaves only the plain tier, there is no vector form to
  // expect.
  if (CamCpuTierInUse() != CAM_CPU_PLAIN) {
    EXPECT_TRUE(CodecCpuHasMmx());  // every x86-64 processor has MMX
    Session s(qxvx::DriverProc, QxvFourCC(1));
    EXPECT_EQ(s.record()->useMmx, 1u);
    EXPECT_EQ(s.record()->synthesis, qxvx::BestVectorSynthesis());
  }
#endif
}

}  // namespace
}  // namespace qx::codec::test

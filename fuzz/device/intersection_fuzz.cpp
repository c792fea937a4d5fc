// The data intersection of the capture pin: a caller's data range of any bytes against the
// offered formats, into an output buffer of any size. The range and the output buffer are
// allocations of exactly their size, so a read past the range or a write past the buffer shows.
// Input: bytes 0-2 the output buffer size (up to 64 KiB and a format header more); the rest is
// the range (its FormatSize is cut to the bytes there, as the caller's range holds that many).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/device/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 + sizeof(KSDATARANGE)) return 0;
  const ULONG bufferSize = ULONG(data[0] | data[1] << 8 | data[2] << 16) % (0x10000 + 256);
  const size_t rangeBytes = size - 3;
  std::unique_ptr<uint8_t[]> range(new uint8_t[rangeBytes]);
  std::memcpy(range.get(), data + 3, rangeBytes);
  auto* r = reinterpret_cast<KSDATARANGE*>(range.get());
  if (r->FormatSize > rangeBytes) r->FormatSize = ULONG(rangeBytes);
  std::unique_ptr<uint8_t[]> out(new uint8_t[bufferSize]);

  STREAM_DATA_INTERSECT_INFO info{};
  info.StreamNumber = 0;
  info.DataRange = r;
  info.DataFormatBuffer = out.get();
  info.SizeOfDataFormatBuffer = bufferSize;
  ULONG actual = 0xFFFFFFFF;
  const NTSTATUS status = CamDataIntersection(&info, &actual);
  if (status == STATUS_SUCCESS) {
    if (actual > bufferSize) std::abort();
    if (actual >= sizeof(KSDATAFORMAT)) {
      // A whole format: its header names its size, and it is one the pin offers. A caller's
      // bitmap header of 24 to 39 bytes comes back cut to its size, which the pin's open then
      // refuses (it would read past the format): only a whole header must open.
      KSDATAFORMAT f;
      std::memcpy(&f, out.get(), sizeof f);
      if (f.FormatSize != actual) std::abort();
      const bool wholeHeader = actual >= sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
      if (wholeHeader && !CamOpenFormatOffered(0, reinterpret_cast<const KSDATAFORMAT*>(out.get())))
        std::abort();
    }
  } else if (actual != 0) {
    std::abort();
  }
  return 0;
}

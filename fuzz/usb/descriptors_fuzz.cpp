// A configuration descriptor of any content through the bus device's checks. What the parse
// accepts must hold together: every setting's descriptor lies within wTotalLength, the counts
// and packet sizes are within the limits it promises.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/usb/descriptors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Its own allocation of exactly the input's size, so that every read past it shows.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(bytes.get(), data, size);
  const size_t checked = qx::usb::CheckedTotalLength(bytes.get(), size);
  qx::usb::Configuration c;
  std::string why;
  const bool ok = qx::usb::ParseConfiguration(bytes.get(), size, &c, &why);
  if (!ok) {
    if (why.empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  if (checked == 0 || checked > size || c.totalLength != checked) __builtin_trap();
  for (const auto& s : c.settings) {
    if (s.offset + 9 > checked || s.endpoints.size() > qx::usb::kMaxEndpointsPerInterface)
      __builtin_trap();
    if (c.Find(s.number, s.alternate) != &s) __builtin_trap();
    for (const auto& e : s.endpoints) {
      if ((e.address & 0x0F) == 0) __builtin_trap();
      const uint16_t limit = e.Type() == UsbdPipeTypeIsochronous ? qx::usb::kMaxIsoPacketSize
                                                                 : qx::usb::kMaxPacketSize;
      if (e.maxPacketSize > limit) __builtin_trap();
    }
  }
  return 0;
}

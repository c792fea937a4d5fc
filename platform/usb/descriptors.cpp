/*
 * Turns raw USB configuration descriptor bytes into checked records and serves two driver calls on
 * top of them. ParseConfiguration walks the length-prefixed descriptors once, attaching each
 * endpoint to the interface setting read last, and hands over its result only when the whole walk
 * succeeds. USBD_ParseConfigurationDescriptorEx does a lighter walk over the caller's bytes,
 * needing only the header check of CheckedTotalLength. USBD_CreateConfigurationRequestEx runs the
 * full parse first, then sizes, allocates and fills a URB from the parsed settings.
 */
#include "platform/usb/descriptors.h"

#include <cstring>

#include "platform/kernel/ex.h"

namespace qx::usb {

namespace {

// Always returns false, so a check can record its reason and leave in one statement. A null why
// drops the text.
bool Fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// Joins two bytes low first, so p may be unaligned: FF 03 gives 0x03FF, 1023.
uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

// Linear search; the result points into settings and is valid only until that vector changes. Null
// means no such pair.
const InterfaceSetting* Configuration::Find(uint8_t number, uint8_t alternate) const {
  for (const auto& s : settings) {
    if (s.number == number && s.alternate == alternate) return &s;
  }
  return nullptr;
}

// Zero can stand for failure because an accepted total is at least bLength, itself at least 9.
size_t CheckedTotalLength(const void* data, size_t size) {
  if (data == nullptr || size < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return 0;
  const auto* p = static_cast<const uint8_t*>(data);
  if (p[0] < sizeof(USB_CONFIGURATION_DESCRIPTOR) || p[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE)
    return 0;
  const size_t total = Le16(p + 2);
  if (total < p[0] || total > size) return 0;
  return total;
}

bool ParseConfiguration(const void* data, size_t size, Configuration* out, std::string* why) {
  if (data == nullptr || size < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    return Fail(why, "configuration descriptor shorter than 9 bytes");
  }
  const auto* p = static_cast<const uint8_t*>(data);
  if (p[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) return Fail(why, "not a configuration descriptor");
  if (p[0] < sizeof(USB_CONFIGURATION_DESCRIPTOR))
    return Fail(why, "configuration bLength below 9");
  const size_t total = Le16(p + 2);
  if (total < p[0]) return Fail(why, "wTotalLength shorter than the configuration descriptor");
  if (total > size) {
    return Fail(why, "wTotalLength " + std::to_string(total) + " runs past the " +
                         std::to_string(size) + " bytes received");
  }
  // Filled locally, so a failed parse leaves *out untouched.
  Configuration cfg;
  cfg.value = p[5];
  cfg.numInterfaces = p[4];
  cfg.totalLength = static_cast<uint16_t>(total);
  if (cfg.numInterfaces > kMaxInterfaces) return Fail(why, "more than 32 interfaces");

  InterfaceSetting* current = nullptr;
  size_t announced = 0;
  // Catches a setting with too few endpoints; the check in the endpoint branch catches too many,
  // so together they force the exact announced count. Before the first interface current is null
  // and there is nothing to check.
  auto close_setting = [&]() -> bool {
    if (current && current->endpoints.size() < announced) {
      return Fail(why, "interface " + std::to_string(current->number) + " announces " +
                           std::to_string(announced) + " endpoints, " +
                           std::to_string(current->endpoints.size()) + " follow");
    }
    return true;
  };

  // Starts at bLength rather than 9, so a longer configuration header is stepped over whole.
  size_t pos = p[0];
  while (pos < total) {
    if (total - pos < 2) return Fail(why, "truncated descriptor at offset " + std::to_string(pos));
    const uint8_t len = p[pos];
    const uint8_t type = p[pos + 1];
    // A length of 0 would keep pos in place and loop forever; 1 would not even cover the type
    // byte.
    if (len < 2)
      return Fail(
          why, "descriptor of length " + std::to_string(len) + " at offset " + std::to_string(pos));
    // Comparing with the bytes left keeps pos at or below total, so the unsigned total - pos
    // cannot wrap on the next round.
    if (len > total - pos)
      return Fail(why, "descriptor at offset " + std::to_string(pos) + " runs past wTotalLength");
    const uint8_t* d = p + pos;
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
      if (len < sizeof(USB_INTERFACE_DESCRIPTOR))
        return Fail(why, "interface descriptor shorter than 9 bytes");
      // Must run before current and announced are overwritten below, as it judges the previous
      // setting.
      if (!close_setting()) return false;
      if (d[4] > kMaxEndpointsPerInterface)
        return Fail(why, "interface with more than 30 endpoints");
      // Keeping each number and alternate pair unique makes Find unambiguous, which the URB
      // builder relies on when it compares offsets.
      if (cfg.Find(d[2], d[3]))
        return Fail(why, "interface " + std::to_string(d[2]) + " alternate " +
                             std::to_string(d[3]) + " described twice");
      // Caps the list at 1024 settings, which also bounds the repeated linear searches by Find.
      if (cfg.settings.size() >= kMaxInterfaces * 32)
        return Fail(why, "too many interface settings");
      InterfaceSetting s;
      s.number = d[2];
      s.alternate = d[3];
      s.interfaceClass = d[5];
      s.subClass = d[6];
      s.protocol = d[7];
      s.offset = pos;
      cfg.settings.push_back(std::move(s));
      // Taken again after every push_back, since growth may move the elements. Endpoints are added
      // without touching settings, so the pointer holds until the next interface.
      current = &cfg.settings.back();
      announced = d[4];
    } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
      if (len < sizeof(USB_ENDPOINT_DESCRIPTOR))
        return Fail(why, "endpoint descriptor shorter than 7 bytes");
      if (current == nullptr) return Fail(why, "endpoint descriptor outside an interface");
      if (current->endpoints.size() >= announced) {
        return Fail(why, "more endpoint descriptors than interface " +
                             std::to_string(current->number) + " announces");
      }
      EndpointInfo e;
      e.address = d[2];
      e.attributes = d[3];
      // Only bits 0 to 10 carry the size; the higher bits are dropped before the limit check.
      e.maxPacketSize = Le16(d + 4) & 0x7FF;
      e.interval = d[6];
      // The low four bits are the endpoint number and bit 7 the direction; bits 4 to 6 must be
      // clear. 0x81 passes, 0x80 and 0x91 fail.
      if ((e.address & 0x0F) == 0 || (e.address & 0x70) != 0) {
        return Fail(why, "bad endpoint address " + std::to_string(e.address));
      }
      // The whole address is compared, so 0x01 and 0x81 may coexist as the OUT and IN sides of one
      // number.
      for (const auto& other : current->endpoints) {
        if (other.address == e.address)
          return Fail(why, "endpoint " + std::to_string(e.address) + " listed twice");
      }
      const uint16_t limit =
          e.Type() == UsbdPipeTypeIsochronous ? kMaxIsoPacketSize : kMaxPacketSize;
      if (e.maxPacketSize > limit)
        return Fail(why, "endpoint packet size " + std::to_string(e.maxPacketSize) +
                             " above the full-speed limit");
      if (e.Type() == UsbdPipeTypeControl) return Fail(why, "control endpoint in an interface");
      current->endpoints.push_back(e);
    }
    // Other descriptors (class-specific, strings) are skipped.
    pos += len;
  }
  // No interface descriptor follows the last setting, so its endpoint count is checked here.
  if (!close_setting()) return false;
  if (out) *out = std::move(cfg);
  return true;
}

}  // namespace qx::usb

using qx::usb::CheckedTotalLength;

// Pool tag "USBD" (bytes in memory order).
static constexpr ULONG kUsbdTag = 'U' | ('S' << 8) | ('B' << 16) | ('D' << 24);

// Walks from StartPosition, or from just past the header when it is null. A match at StartPosition
// itself is returned, so a caller looking for further matches must start beyond the previous one.
// StartPosition must be the start of a descriptor, because its first byte is taken as a length.
PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol) {
  if (ConfigurationDescriptor == nullptr) return nullptr;
  const auto* base = reinterpret_cast<uint8_t*>(ConfigurationDescriptor);
  // The caller's buffer holds wTotalLength bytes; nothing beyond it is read.
  const size_t total = CheckedTotalLength(base, ConfigurationDescriptor->wTotalLength);
  if (total == 0) return nullptr;
  size_t pos = ConfigurationDescriptor->bLength;
  if (StartPosition != nullptr) {
    const auto* start = static_cast<const uint8_t*>(StartPosition);
    if (start < base || start >= base + total) return nullptr;
    pos = static_cast<size_t>(start - base);
  }
  while (pos + 2 <= total) {
    const uint8_t len = base[pos];
    if (len < 2 || len > total - pos) return nullptr;
    // An interface descriptor under 9 bytes is stepped over here, whereas ParseConfiguration
    // rejects the whole configuration for it.
    if (base[pos + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && len >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      auto* d = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(const_cast<uint8_t*>(base + pos));
      // The fields are unsigned bytes, so -1 can never collide with a real value.
      if ((InterfaceNumber == -1 || d->bInterfaceNumber == InterfaceNumber) &&
          (AlternateSetting == -1 || d->bAlternateSetting == AlternateSetting) &&
          (InterfaceClass == -1 || d->bInterfaceClass == InterfaceClass) &&
          (InterfaceSubClass == -1 || d->bInterfaceSubClass == InterfaceSubClass) &&
          (InterfaceProtocol == -1 || d->bInterfaceProtocol == InterfaceProtocol)) {
        // Points into the caller's own buffer; nothing is allocated.
        return d;
      }
    }
    pos += len;
  }
  return nullptr;
}

PURB NTAPI USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                             PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
  if (ConfigurationDescriptor == nullptr || InterfaceList == nullptr) return nullptr;
  const auto* base = reinterpret_cast<const uint8_t*>(ConfigurationDescriptor);
  qx::usb::Configuration cfg;
  if (!qx::usb::ParseConfiguration(base, ConfigurationDescriptor->wTotalLength, &cfg, nullptr)) {
    return nullptr;
  }
  // Every listed descriptor must be one of the configuration's own interface descriptors.
  size_t size = offsetof(_URB_SELECT_CONFIGURATION, Interface);
  // This first pass validates and sizes the list without writing to it, so every null return
  // leaves the entries unchanged.
  size_t count = 0;
  for (auto* e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e, ++count) {
    const auto* d = reinterpret_cast<const uint8_t*>(e->InterfaceDescriptor);
    if (d < base || d >= base + cfg.totalLength) return nullptr;
    const auto* s = cfg.Find(e->InterfaceDescriptor->bInterfaceNumber,
                             e->InterfaceDescriptor->bAlternateSetting);
    // Matching the offset proves the pointer is the start of the very descriptor that was parsed,
    // not other bytes that happen to hold the same numbers.
    if (s == nullptr || s->offset != static_cast<size_t>(d - base)) return nullptr;
    // A setting with two endpoints adds 16 + 2 x 20 = 56 bytes.
    size += GET_USBD_INTERFACE_SIZE(s->endpoints.size());
    // Entry 32 has count 31 and passes; a 33rd is refused.
    if (count >= qx::usb::kMaxInterfaces) return nullptr;
  }
  // UrbHeader.Length is 16 bits wide, so a larger size would be cut short.
  if (size > 0xFFFF) return nullptr;
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kUsbdTag));
  if (urb == nullptr) return nullptr;
  // Fields not set below, such as handles, Status and PipeFlags, therefore start at zero.
  std::memset(urb, 0, size);
  urb->UrbHeader.Length = static_cast<USHORT>(size);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;
  auto* at = reinterpret_cast<uint8_t*>(&urb->UrbSelectConfiguration.Interface);
  // Second pass over the same list: the first one proved that each Find succeeds, so s is not
  // checked again.
  for (auto* e = InterfaceList; e->InterfaceDescriptor != nullptr; ++e) {
    const auto* s = cfg.Find(e->InterfaceDescriptor->bInterfaceNumber,
                             e->InterfaceDescriptor->bAlternateSetting);
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
    const ULONG n = static_cast<ULONG>(s->endpoints.size());
    info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(n));
    info->InterfaceNumber = s->number;
    info->AlternateSetting = s->alternate;
    info->NumberOfPipes = n;
    for (ULONG i = 0; i < n; ++i)
      info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    e->Interface = info;
    // Records vary in size and lie back to back, so the next one starts Length bytes on, not at an
    // array index.
    at += info->Length;
  }
  return urb;
}

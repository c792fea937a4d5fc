// The interface between the bus device object and what actually moves USB traffic: the virtual
// full-speed bus (platform/usb/virtual_bus.h) or a host on real hardware. The bus device object
// turns URBs and internal device-control requests into BusRequests; a backend carries them out
// and completes each one exactly once.
#pragma once

#include <cstdint>

#include "platform/kernel/nt_types.h"
#include "platform/usb/device_model.h"
#include "platform/usb/usb.h"

namespace qx::usb {

struct BusRequest;
using BusRequestDone = void (*)(BusRequest* request);

enum class BusOp : uint8_t {
  kControl,           // setup + data on endpoint 0
  kSetConfiguration,  // configurationValue (0 unconfigures)
  kSetInterface,      // interfaceNumber, alternateSetting
  kIsochronous,       // endpoint, buffer, packets
  kBulkOrInterrupt,   // endpoint, buffer, length
  kResetEndpoint,     // endpoint: clear the halt (and the device's halt feature for non-iso)
  kResetPort,         // reset the hub port; the configuration in use is restored afterwards
  kGetPortStatus,     // the hub port's status, in portStatus
};

// One request in flight. The submitter owns the memory and keeps it valid until `done` runs.
struct BusRequest {
  BusOp op = BusOp::kControl;

  // kControl
  SetupPacket setup;
  // kSetConfiguration / kSetInterface
  uint8_t configurationValue = 0;
  uint8_t interfaceNumber = 0;
  uint8_t alternateSetting = 0;

  // kIsochronous / kBulkOrInterrupt / kResetEndpoint
  uint8_t endpoint = 0;  // address, bit 7 set for IN
  USBD_PIPE_TYPE pipeType = UsbdPipeTypeControl;
  uint16_t maxPacketSize = 0;
  uint8_t interval = 0;
  bool shortOk = true;  // a short IN packet ends a bulk transfer without error

  // Data of kControl (wLength bytes), kIsochronous and kBulkOrInterrupt.
  uint8_t* buffer = nullptr;
  uint32_t length = 0;

  // kIsochronous: packets[i].Offset in; Length and Status out. Packet i may hold up to the next
  // packet's offset (the last: up to `length`), at most maxPacketSize.
  USBD_ISO_PACKET_DESCRIPTOR* packets = nullptr;
  uint32_t numberOfPackets = 0;
  bool asap = true;
  uint32_t startFrame = 0;  // in without asap; out: frame of packet 0

  // Results.
  USBD_STATUS status = USBD_STATUS_PENDING;
  uint32_t actualLength = 0;  // bytes moved (control, bulk), total bytes (iso)
  uint32_t errorCount = 0;    // iso: packets that failed
  uint32_t portStatus = 0;    // kGetPortStatus: USBD_PORT_ENABLED | USBD_PORT_CONNECTED

  // Called exactly once when the request ends, from any thread of the backend, at any IRQL up to
  // DISPATCH_LEVEL, possibly before the submitting call has returned.
  BusRequestDone done = nullptr;
  void* context = nullptr;

  // Backend's own link while it holds the request.
  BusRequest* backendNext = nullptr;
};

class BusBackend {
 public:
  virtual ~BusBackend() = default;

  // Takes the request; it ends through request->done (also when it fails at once).
  virtual void Submit(BusRequest* request) = 0;

  // Ends the request with USBD_STATUS_CANCELED if the backend still holds it; otherwise nothing.
  // A request being completed at the same moment gets its normal result. Thread-safe.
  virtual void Cancel(BusRequest* request) = 0;

  // Ends every request the backend holds for the endpoint with USBD_STATUS_CANCELED (before the
  // call returns, their `done` has been called).
  virtual void AbortEndpoint(uint8_t endpoint) = 0;

  // Bit 0 port enabled, bit 1 device connected (USBD_PORT_ENABLED, USBD_PORT_CONNECTED).
  virtual uint32_t PortStatus() = 0;

  // A port request (kGetPortStatus or kResetPort) from the bus device: it ends through `done`
  // like any request and may pend (a hub answers later, or not at all until Cancel). The
  // default answers a status at once from PortStatus() and hands a reset to Submit.
  virtual void SubmitPort(BusRequest* request) {
    if (request->op == BusOp::kGetPortStatus) {
      request->portStatus = PortStatus();
      request->status = USBD_STATUS_SUCCESS;
      request->done(request);
      return;
    }
    Submit(request);
  }

  // Current 1-ms bus frame number.
  virtual uint32_t FrameNumber() = 0;
};

}  // namespace qx::usb

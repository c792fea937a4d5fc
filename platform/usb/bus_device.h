// The bus device object: the DEVICE_OBJECT a USB driver sends its requests to. Its
// IRP_MJ_INTERNAL_DEVICE_CONTROL dispatch reads the URB (IOCTL_INTERNAL_USB_SUBMIT_URB) or the
// port request (IOCTL_INTERNAL_USB_GET_PORT_STATUS, IOCTL_INTERNAL_USB_ENABLE_PORT), checks it,
// and hands it to a BusBackend. It keeps the selected configuration: the checked copy of the
// configuration descriptor, and the pipe handles it gave out (new handles at every selection,
// so a stale handle is refused).
//
// Requests that wait for the bus return STATUS_PENDING and complete later from a DPC, at
// DISPATCH_LEVEL, as the USB stack's completion does. IoCancelIrp on such a request asks the
// backend to end it; it still completes, with STATUS_CANCELLED and USBD_STATUS_CANCELED.
// Requests refused at once (a bad URB, a stale handle) complete before the dispatch returns.
// ABORT_PIPE ends every transfer of the pipe and completes after their completions have run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/usb/backend.h"
#include "platform/usb/descriptors.h"
#include "platform/usb/usb.h"

namespace qx::usb {

class BusDevice {
 public:
  // Needs a running kernel runtime. The backend must outlive the bus device.
  static NTSTATUS Create(BusBackend* backend, std::unique_ptr<BusDevice>* out);
  ~BusDevice();  // a request still with the bus at this point is a fatal error
  BusDevice(const BusDevice&) = delete;
  BusDevice& operator=(const BusDevice&) = delete;

  PDEVICE_OBJECT DeviceObject() const { return device_; }
  BusBackend* Backend() const { return backend_; }

  // Requests taken and not yet completed.
  size_t PendingRequests() const { return pending_.load(); }

  struct Pipe {
    USBD_PIPE_HANDLE handle = 0;
    uint8_t interfaceNumber = 0;
    EndpointInfo endpoint;
    ULONG maximumTransferSize = 0;
  };
  // The pipes of the settings in use (for tests and diagnostics).
  std::vector<Pipe> Pipes();

  struct Pending;  // one request in flight (internal)

 private:
  explicit BusDevice(BusBackend* backend);
  static NTSTATUS NTAPI DispatchInternal(PDEVICE_OBJECT device, PIRP irp);
  static VOID NTAPI CancelRoutine(PDEVICE_OBJECT device, PIRP irp);
  static VOID NTAPI CompleteDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
  static void BackendDone(BusRequest* request);

  NTSTATUS Dispatch(PIRP irp);
  NTSTATUS SubmitUrb(PIRP irp, PURB urb);
  NTSTATUS SelectConfiguration(PIRP irp, PURB urb);
  NTSTATUS SelectInterface(PIRP irp, PURB urb);
  NTSTATUS StartAsync(Pending* p);
  NTSTATUS AbortPipe(PIRP irp, PURB urb, uint8_t endpoint);
  void AbortStepDone(Pending* abort);
  NTSTATUS CompleteNow(PIRP irp, PURB urb, USBD_STATUS status);
  Pending* Acquire(PIRP irp, PURB urb);
  Pending* AcquireRecord(PIRP irp, PURB urb);  // Acquire without the record's hand-over
  void Release(Pending* p);
  void FinishSelect(Pending* p);
  void OpenPipes(PUSBD_INTERFACE_INFORMATION info, const InterfaceSetting& s,
                 std::vector<Pipe>* out);
  bool FindPipe(USBD_PIPE_HANDLE handle, Pipe* out);

  BusBackend* backend_;
  DRIVER_OBJECT driver_{};
  PDEVICE_OBJECT device_ = nullptr;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Pending>> records_;
  std::vector<Pending*> free_;
  std::atomic<size_t> pending_{0};
  // Selected configuration.
  std::unique_ptr<Configuration> config_;
  std::vector<uint8_t> configBytes_;
  USBD_CONFIGURATION_HANDLE configHandle_ = 0;
  std::vector<Pipe> pipes_;
  ULONG nextHandle_ = 0x100;
  uintptr_t serial_ = 0;  // requests taken, guarded by mutex_
};

// USBD_STATUS of a finished request as the NTSTATUS of its IRP.
NTSTATUS UsbdToNtStatus(USBD_STATUS status);

}  // namespace qx::usb

// The window in which frame processing may use the vector units. Kernel code may touch the x87,
// MMX and SSE registers only between KeSaveFloatingPointState and KeRestoreFloatingPointState;
// when the save fails the frame takes the plain path (the tier is plain until the window
// closes). The steps that wait on USB or files (exposure, white balance, the snapshot dump) run
// after Close().
#pragma once

#include "driver/decode/cpu.h"
#include "platform/kernel/ke.h"

class CamFloatWindow {
 public:
  CamFloatWindow() : saved_(NT_SUCCESS(KeSaveFloatingPointState(&state_))) {
    if (!saved_) CamCpuEnterPlainSection();
  }
  ~CamFloatWindow() { Close(); }
  CamFloatWindow(const CamFloatWindow&) = delete;
  CamFloatWindow& operator=(const CamFloatWindow&) = delete;

  void Close() {
    if (open_) {
      if (saved_)
        KeRestoreFloatingPointState(&state_);
      else
        CamCpuLeavePlainSection();
      open_ = false;
    }
  }
  bool Saved() const { return saved_; }

 private:
  KFLOATING_SAVE state_;
  bool saved_;
  bool open_ = true;
};

// The chip control's records that live in the device record: the register entry of the shadow
// and default tables, and the per-device exposure and white-balance state. Plain data only, so
// the device record can hold them; the operations are in registers.h, programs.h and
// exposure.h.
#pragma once

#include <cstdint>

#include "platform/kernel/ke.h"

// One register: {group, register, value, flag}. Group is the vendor request code (bRequest) that
// writes the register, or 95 for a sensor register reached through the serial interface.
struct ChipRegister {
  uint16_t Request;  // register group (low byte used)
  uint16_t Index;    // register number within the group (sensor address for group 95)
  uint16_t Value;    // value last written or to be written
  uint16_t Flag;     // read by nothing; 1 only for group 0 register 0xCE in the defaults
};
static_assert(sizeof(ChipRegister) == 8);

constexpr uint32_t CAM_SHADOW_REGISTER_COUNT = 430;

// A sleeping lock, held across synchronous control requests at passive level: a word (0 free,
// 1 held, 2 held with waiters) and the kernel event a waiter sleeps on, set up the first time a
// thread has to wait. All zero is a free lock, so a zeroed device record needs no
// initialisation.
struct CamChipLock {
  uint32_t Word;
  uint32_t EventState;  // 0 not set up, 1 being set up, 2 ready
  KEVENT Event;
};

// Exposure and white-balance state of one device. Everything but AeRestart is touched only with
// StepLock held (CamRunAutoExposure, CamRunAutoWhiteBalance, CamApplyWhiteBalancePreset and the
// setters in exposure.h).
struct CamExposureState {
  CamChipLock StepLock;    // one exposure or white-balance step of the device at a time
  CamChipLock SensorLock;  // one serial-interface sequence of the device at a time

  int32_t ExposureValue;  // E: 256 after device initialisation
  uint32_t AeRestart;     // set from any thread (atomic); the next exposure step clears it
  uint32_t AeSettled;
  int32_t AeTolerance;     // step-table loop
  int32_t SweepTolerance;  // window-sweep loop
  // Inputs the AE-method set-up gives the loops: the long-exposure flag (AEMETHOD 3 and more)
  // and the upper limit of E (MaxShutterValue for AEMETHOD 2, 855 for 3 and more).
  uint32_t LongExposure;
  int32_t ExposureLimit;

  // Window sweep.
  uint32_t SweepState;  // 0 to 3
  int32_t SweepAverages[12];

  // Index loop.
  int32_t IndexTolerance;
  int32_t Index;          // current index into ExposureTable
  int32_t PreviousIndex;  // the index applied before it
  int32_t P1, P2;         // L - T and T - L of the previous step
  int32_t IndexMin, IndexMax;
  int32_t ExposureTable[15];  // entry 0 unused

  // White balance: group 1 registers 0x51 and 0x53.
  int32_t GainA, GainB;
  uint32_t AwbStarted;
  uint32_t WhiteBalancePreset;  // preset row in use (0 to 48)
};

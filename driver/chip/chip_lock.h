// The chip control's sleeping lock (CamChipLock, one word, 0 = free): held across synchronous
// control requests, so it is taken at PASSIVE_LEVEL only.
#pragma once

#include "driver/chip/chip_types.h"

void CamAcquireChipLock(CamChipLock* lock);
void CamReleaseChipLock(CamChipLock* lock);

class CamChipLockGuard {
 public:
  explicit CamChipLockGuard(CamChipLock* lock) : lock_(lock) { CamAcquireChipLock(lock_); }
  ~CamChipLockGuard() { CamReleaseChipLock(lock_); }
  CamChipLockGuard(const CamChipLockGuard&) = delete;
  CamChipLockGuard& operator=(const CamChipLockGuard&) = delete;

 private:
  CamChipLock* lock_;
};

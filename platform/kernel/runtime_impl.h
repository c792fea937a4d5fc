// The runtime's own state, shared by its life cycle and worker loops (runtime.cpp), the DPC,
// timer and work queues built on it (deferred.cpp) and the fatal-error reporting (thread.cpp).
// Not for driver code.
#pragma once

#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/kernel/internal.h"
#include "platform/kernel/runtime.h"

namespace qx::kernel {

struct WorkQueue {
  std::mutex mu;
  std::condition_variable cv;
  LIST_ENTRY head;
  int running = 0;
  bool stop = false;
  std::vector<std::thread> threads;
};

struct Runtime::Impl {
  Options options;
  std::string registryDir;
  std::string systemRootDir;
  bool shutDown = false;

  // Timers: a list sorted by due time, guarded by the dispatcher lock.
  LIST_ENTRY timers;
  std::condition_variable timerCv;
  bool timerStop = false;
  std::thread timerThread;

  // DPCs.
  std::mutex dpcMu;
  std::condition_variable dpcCv;
  LIST_ENTRY dpcs;
  std::unordered_map<PKDPC, uint64_t> dpcSeq;
  uint64_t dpcInserted = 0;
  std::vector<uint64_t> dpcRunning;  // per DPC thread: sequence of the running DPC, 0 idle
  bool dpcStop = false;
  std::vector<std::thread> dpcThreads;

  WorkQueue queues[2];  // critical, delayed

  mutable std::mutex fatalMu;
  std::vector<std::string> fatals;

  void TimerLoop();
  // Queues a DPC (dpcMu taken inside; may be called with the dispatcher lock held). FALSE when
  // it is already queued.
  BOOLEAN InsertDpc(PKDPC dpc, PVOID a1, PVOID a2);
  void DpcLoop(int index);
  void WorkerLoop(WorkQueue& q, std::string name);
  void RecordFatal(const FatalError& e) {
    std::lock_guard lk(fatalMu);
    fatals.push_back(std::string(e.what()) + " (" + e.caller + ")");
  }
};

}  // namespace qx::kernel

// What ThreadSanitizer sees of the kernel services' own synchronisation. Not for driver code.
//
// The services keep their books under a few process-wide mutexes (the dispatcher lock, the DPC
// and work queues, the lock-order graph, the pool's table, the bus device's records). Seen by
// TSan, every one of them would order whatever two threads did before taking it, so a driver
// that guards one datum with two different spin locks would race unseen. The books are kept
// inside Hidden regions instead (their locks, atomics and memory accesses are invisible), and
// the services state the orderings the system really gives with Publish and Receive: a spin
// lock's release and its next acquire (its own lock word), an event or semaphore signalled and
// the wait it satisfies, a DPC or work item queued and run, a flush or drain and what ran
// before it, a kernel APC queued and delivered.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define QX_RACE_VIEW 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QX_RACE_VIEW 1
#endif
#endif

#if QX_RACE_VIEW
extern "C" {
// The ThreadSanitizer runtime's annotation entry points.
void AnnotateIgnoreSyncBegin(const char* file, int line);
void AnnotateIgnoreSyncEnd(const char* file, int line);
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
}
#endif

namespace qx::kernel::race {

#if QX_RACE_VIEW
// What the calling thread did so far happens before whatever Receive(tag) follows. Called
// outside a Hidden region (there it would order nothing).
inline void Publish(const void* tag) {
  __tsan_release(const_cast<void*>(tag));
}
inline void Receive(const void* tag) {
  __tsan_acquire(const_cast<void*>(tag));
}
// While one lives, the calling thread's synchronisation and memory accesses are not seen.
class Hidden {
 public:
  Hidden() { Begin(); }
  ~Hidden() { End(); }
  Hidden(const Hidden&) = delete;
  Hidden& operator=(const Hidden&) = delete;
  static void Begin() {
    AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  static void End() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
  }
};
// Inside a Hidden region: the code in its scope is seen again (driver code run from the books,
// such as a kernel APC delivered during a wait).
class Seen {
 public:
  Seen() { Hidden::End(); }
  ~Seen() { Hidden::Begin(); }
  Seen(const Seen&) = delete;
  Seen& operator=(const Seen&) = delete;
};
#else
inline void Publish(const void*) {}
inline void Receive(const void*) {}
class Hidden {
 public:
  Hidden() {}
  Hidden(const Hidden&) = delete;
  Hidden& operator=(const Hidden&) = delete;
};
class Seen {
 public:
  Seen() {}
  Seen(const Seen&) = delete;
  Seen& operator=(const Seen&) = delete;
};
#endif

// A lock_guard taken and held out of TSan's view.
template <typename M>
class HiddenLock {
 public:
  explicit HiddenLock(M& m) : m_(m) { m_.lock(); }
  ~HiddenLock() { m_.unlock(); }
  HiddenLock(const HiddenLock&) = delete;
  HiddenLock& operator=(const HiddenLock&) = delete;

 private:
  Hidden hidden_;  // constructed first, destroyed last
  M& m_;
};

}  // namespace qx::kernel::race

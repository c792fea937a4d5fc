// The bottom of the kernel services: the per-thread state behind the IRQL and waits, the
// dispatcher lock, kernel APCs, the running runtime's record and fatal-error reporting. Calls
// nothing above it (sync, the clock, DPCs and timers, the runtime's life cycle build on it).
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/kernel/runtime_impl.h"

namespace qx::kernel {

using detail::ThreadState;

namespace detail {

// ---- Threads ----

std::mutex& DispatcherLock() {
  // Function-local, so the mutex is built on first use and can be taken even from another file's
  // static initialisation. It is not recursive: no caller may take it twice on one thread.
  static std::mutex m;
  return m;
}

namespace {
std::atomic<uint64_t> g_nextThreadId{1};

// Owns the calling thread's record, made on the first Self(). The record can outlive the thread:
// whichever comes last under the dispatcher lock, the thread's end or the final DereferenceThread,
// deletes it.
struct ThreadHolder {
  ThreadState* state = nullptr;
  ThreadState& Get() {
    if (state == nullptr) {
      state = new ThreadState;
      state->id = g_nextThreadId.fetch_add(1);
      state->name = "thread-" + std::to_string(state->id);
    }
    return *state;
  }
  ~ThreadHolder() {
    if (state == nullptr) return;
    // Requests this thread built may still complete: their final steps then run where they
    // complete. Run what is already queued now.
    DeliverApcs();
    race::Publish(state);  // seen by the thread that deletes the record
    bool destroy;
    {
      qx::kernel::race::HiddenLock lk(DispatcherLock());
      // `alive` and `references` are read and changed under one lock hold, so this destructor and
      // DereferenceThread cannot both decide to delete. With references left, the record stays for
      // their last holder.
      state->alive = false;
      destroy = state->references == 0;
    }
    if (destroy) delete state;
  }
};
thread_local ThreadHolder t_holder;
}  // namespace

ThreadState& Self() {
  return t_holder.Get();
}

void ReferenceThread(ThreadState* t) {
  qx::kernel::race::HiddenLock lk(DispatcherLock());
  t->references++;
}

void DereferenceThread(ThreadState* t) {
  bool destroy;
  {
    qx::kernel::race::HiddenLock lk(DispatcherLock());
    destroy = --t->references == 0 && !t->alive;
  }
  if (destroy) {
    race::Receive(t);
    delete t;
  }
}

// Runs queued APCs oldest first on their own thread, and only below APC_LEVEL. Each runs at
// APC_LEVEL, so a nested call returns at once instead of starting another APC inside the first.
void DeliverApcs() {
  ThreadState& self = Self();
  if (self.irql >= APC_LEVEL) return;
  for (;;) {
    std::function<void()> fn;
    {
      qx::kernel::race::HiddenLock lk(DispatcherLock());
      if (self.apcs.empty()) return;
      // Taken out under the lock but called after its release, because an APC may itself call
      // QueueApc, which takes the same mutex.
      fn = std::move(self.apcs.front());
      self.apcs.pop_front();
    }
    race::Receive(&self.apcs);
    self.irql = APC_LEVEL;
    fn();
    self.irql = PASSIVE_LEVEL;
  }
}

// The caller must keep `t` from being deleted during the call and must not hold the dispatcher
// lock. For a thread that has ended, `fn` runs on the calling thread before this returns.
void QueueApc(ThreadState* t, std::function<void()> fn) {
  race::Publish(&t->apcs);
  {
    qx::kernel::race::HiddenLock lk(DispatcherLock());
    if (t->alive) {
      t->apcs.push_back(std::move(fn));
      Clock::Notify(t->cv);
      return;
    }
  }
  fn();
}

// ---- Callers ----

std::string DescribeCaller(const void* caller) {
  std::ostringstream out;
  if (caller != nullptr) {
    Dl_info info{};
    // With a symbol, the text is its name plus offset: caller 0x1040 in a function starting at
    // 0x1000 gives "+0x40". Otherwise it is the raw address and, when known, the module with the
    // offset from its base.
    if (dladdr(caller, &info) != 0 && info.dli_sname != nullptr) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      // Names that are not mangled C++ make the demangler fail, and the raw symbol is printed. The
      // demangled buffer is malloc'ed, hence the free, which accepts null.
      out << (status == 0 && demangled ? demangled : info.dli_sname);
      std::free(demangled);
      out << "+0x" << std::hex
          << (reinterpret_cast<uintptr_t>(caller) - reinterpret_cast<uintptr_t>(info.dli_saddr));
    } else {
      out << caller;
      if (info.dli_fname != nullptr)
        out << " in " << info.dli_fname << "+0x" << std::hex
            << (reinterpret_cast<uintptr_t>(caller) - reinterpret_cast<uintptr_t>(info.dli_fbase));
    }
  } else {
    out << "unknown caller";
  }
  out << " on thread " << Self().name;
  return out.str();
}

}  // namespace detail

// ---- The running runtime ----

namespace {
std::atomic<Runtime::Impl*> g_impl{nullptr};
}  // namespace

namespace detail {
void SetCurrentImpl(Runtime::Impl* impl) {
  g_impl.store(impl);
}
Runtime::Impl* CurrentImpl() {
  return g_impl.load();
}
Runtime::Impl& RequireRuntime(const char* api, const void* caller) {
  Runtime::Impl* impl = g_impl.load();
  // With no runtime there are no options to ask for kThrow, so this Fatal ends in abort.
  if (impl == nullptr) Fatal(std::string(api) + " called with no kernel runtime running", caller);
  return *impl;
}
}  // namespace detail

// ---- Fatal errors ----

[[noreturn]] void Fatal(const std::string& what, const void* caller) {
  std::string who = detail::DescribeCaller(caller);
  Runtime::Impl* impl = g_impl.load();
  if (impl != nullptr && impl->options.fatalMode == FatalMode::kThrow) throw FatalError(what, who);
  std::fprintf(stderr, "qxcam kernel: fatal: %s\n  caller: %s\n", what.c_str(), who.c_str());
  void* frames[48];
  int n = backtrace(frames, 48);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::fflush(stderr);
  std::abort();
}

// Turns a FatalError into a false result and notes it in the runtime if one is still set. Other
// exception types are not caught and, through noexcept, terminate the process.
bool RecordingFatal(const std::function<void()>& fn) noexcept {
  try {
    fn();
    return true;
  } catch (const FatalError& e) {
    if (Runtime::Impl* impl = g_impl.load()) impl->RecordFatal(e);
    return false;
  }
}

std::string ThreadName() {
  return detail::Self().name;
}
void SetThreadName(const std::string& name) {
  detail::Self().name = name;
}

}  // namespace qx::kernel

using qx::kernel::Fatal;
using qx::kernel::Runtime;
namespace detail = qx::kernel::detail;

// ---- Debug output, assertions and bug checks ----

ULONG NTAPI_CDECL DbgPrint(PCSTR Format, ...) {
  Runtime::Impl* m = detail::CurrentImpl();
  if (m == nullptr || !m->options.debugPrint) return 0;
  va_list ap;
  va_start(ap, Format);
  std::vfprintf(stderr, Format, ap);
  va_end(ap);
  return 0;
}

VOID KxAssertFailed(const char* expression, const char* file, int line) {
  // The return address is taken here so the report names the code that asserted, not this
  // function.
  Fatal(std::string("assertion failed: ") + expression + " at " + file + ":" + std::to_string(line),
        __builtin_return_address(0));
}

[[noreturn]] VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3,
                                     ULONG_PTR P4) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "bug check 0x%08X (0x%llx, 0x%llx, 0x%llx, 0x%llx)", BugCheckCode,
                static_cast<unsigned long long>(P1), static_cast<unsigned long long>(P2),
                static_cast<unsigned long long>(P3), static_cast<unsigned long long>(P4));
  Fatal(buf, __builtin_return_address(0));
}

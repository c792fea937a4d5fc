// The lock-order check: every time a thread takes a spin lock or a binary semaphore while it
// holds others, the order (held before taken) is recorded. Taking them in an order that closes a
// cycle with what was recorded before is a fatal error naming the locks and the places, whether
// or not the threads ever met: an order broken anywhere shows in any test, not only when it
// deadlocks.
//
// Locks are known by address. Initialising a lock, or freeing the pool block it lives in,
// forgets what was recorded for it, so a new lock at an old address starts clean. A wait with a
// zero time-out (a try) takes a semaphore without recording an order: it cannot deadlock.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "platform/kernel/internal.h"

namespace qx::kernel::detail {

namespace {

struct Place {
  const void* caller = nullptr;
  std::string thread;
};

struct Edge {
  Place first;   // where the held lock was taken
  Place second;  // where the other was taken while it was held
};

struct Graph {
  std::mutex mu;
  std::map<const void*, LockKind> kinds;
  std::map<const void*, std::map<const void*, Edge>> after;   // held -> taken while held
  std::unordered_map<const void*, uint64_t> semaphoreHolder;  // binary semaphore -> thread id
  std::atomic<bool> any{false};
};

Graph& G() {
  static Graph* g = new Graph;  // outlives every static destructor
  return *g;
}

const char* KindName(LockKind k) {
  return k == LockKind::kSpinLock ? "spin lock" : "semaphore";
}

std::string Name(const void* lock, LockKind kind) {
  std::ostringstream out;
  out << KindName(kind) << " at " << lock;
  return out.str();
}

std::string Where(const Place& p) {
  std::string text = DescribeCaller(p.caller);
  // DescribeCaller names the calling thread; the place's own thread is the one that matters.
  const size_t on = text.rfind(" on thread ");
  if (on != std::string::npos) text.resize(on);
  return text + " on thread " + p.thread;
}

// A path from `from` to `to` in the recorded orders (mu held); the locks along it.
bool Path(Graph& g, const void* from, const void* to, std::vector<const void*>* path,
          std::set<const void*>* seen) {
  if (from == to) {
    path->push_back(from);
    return true;
  }
  if (!seen->insert(from).second) return false;
  auto it = g.after.find(from);
  if (it == g.after.end()) return false;
  for (const auto& [next, edge] : it->second) {
    if (Path(g, next, to, path, seen)) {
      path->push_back(from);
      return true;
    }
  }
  return false;
}

void ForgetLocked(Graph& g, const char* begin, const char* end) {
  auto inRange = [&](const void* p) {
    const char* c = static_cast<const char*>(p);
    return c >= begin && c < end;
  };
  for (auto it = g.after.begin(); it != g.after.end();) {
    if (inRange(it->first)) {
      it = g.after.erase(it);
      continue;
    }
    for (auto e = it->second.begin(); e != it->second.end();)
      e = inRange(e->first) ? it->second.erase(e) : std::next(e);
    ++it;
  }
  for (auto it = g.kinds.begin(); it != g.kinds.end();)
    it = inRange(it->first) ? g.kinds.erase(it) : std::next(it);
  for (auto it = g.semaphoreHolder.begin(); it != g.semaphoreHolder.end();)
    it = inRange(it->first) ? g.semaphoreHolder.erase(it) : std::next(it);
  g.any = !g.after.empty() || !g.semaphoreHolder.empty();
}

}  // namespace

void LockOrderCheck(const void* lock, LockKind kind, const void* caller) {
  ThreadState& self = Self();
  Graph& g = G();
  if (!self.heldLocks.empty()) {
    std::string report;
    {
      qx::kernel::race::HiddenLock lk(g.mu);
      // A semaphore this thread took may have been released by another thread since.
      std::erase_if(self.heldLocks, [&](const ThreadState::HeldLock& h) {
        if (h.kind != LockKind::kSemaphore) return false;
        auto it = g.semaphoreHolder.find(h.lock);
        return it == g.semaphoreHolder.end() || it->second != self.id;
      });
      g.kinds[lock] = kind;
      for (const ThreadState::HeldLock& h : self.heldLocks) {
        if (h.lock == lock) continue;
        auto& out = g.after[h.lock];
        if (out.count(lock)) continue;  // known order
        std::vector<const void*> path;
        std::set<const void*> seen;
        if (Path(g, lock, h.lock, &path, &seen)) {
          // path runs from h.lock back to lock: path[0] == h.lock, path.back() == lock.
          const void* before = path[path.size() - 2];  // taken after `lock` earlier
          const Edge& earlier = g.after[lock][before];
          std::ostringstream msg;
          msg << "lock order inversion: " << Name(lock, kind) << " taken at "
              << Where({caller, self.name}) << " while holding " << Name(h.lock, h.kind)
              << " (taken at " << Where({h.caller, self.name}) << "); earlier "
              << Name(before, g.kinds[before]) << " was taken at " << Where(earlier.second)
              << " while holding " << Name(lock, kind) << " (taken at " << Where(earlier.first)
              << ")";
          if (path.size() > 2) {
            msg << ", and the recorded order runs on through";
            for (size_t i = path.size() - 2; i-- > 0;)
              msg << " " << Name(path[i], g.kinds[path[i]]);
          }
          report = msg.str();
          break;
        }
        g.kinds[h.lock] = h.kind;
        out[lock] = Edge{{h.caller, self.name}, {caller, self.name}};
        g.any = true;
      }
    }
    if (!report.empty()) Fatal(report, caller);
  }
}

void LockOrderHeld(const void* lock, LockKind kind, const void* caller) {
  ThreadState& self = Self();
  Graph& g = G();
  self.heldLocks.push_back({lock, kind, caller});
  if (kind == LockKind::kSemaphore) {
    qx::kernel::race::HiddenLock lk(g.mu);
    g.semaphoreHolder[lock] = self.id;
    g.any = true;
  }
}

void LockOrderRelease(const void* lock, LockKind kind) {
  ThreadState& self = Self();
  for (size_t i = self.heldLocks.size(); i-- > 0;) {
    if (self.heldLocks[i].lock == lock) {
      self.heldLocks.erase(self.heldLocks.begin() + static_cast<long>(i));
      break;
    }
  }
  if (kind == LockKind::kSemaphore) {
    Graph& g = G();
    qx::kernel::race::HiddenLock lk(g.mu);
    g.semaphoreHolder.erase(lock);
  }
}

void LockOrderForget(const void* begin, size_t bytes) {
  Graph& g = G();
  if (!g.any.load(std::memory_order_relaxed)) return;
  qx::kernel::race::HiddenLock lk(g.mu);
  ForgetLocked(g, static_cast<const char*>(begin), static_cast<const char*>(begin) + bytes);
}

void LockOrderReset() {
  Graph& g = G();
  qx::kernel::race::HiddenLock lk(g.mu);
  g.after.clear();
  g.kinds.clear();
  g.semaphoreHolder.clear();
  g.any = false;
}

}  // namespace qx::kernel::detail

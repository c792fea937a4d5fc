// Buffers of exactly the size a kernel may touch: one edge touches an inaccessible page (a read
// or write past it faults at once, in every build), the other has guard bytes that are checked
// after the call. Tests run a kernel with all its buffers at their end edge, then at their start
// edge.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qxtest {

enum class Edge { kEnd, kStart };

template <typename T>
class Guarded {
 public:
  static constexpr uint8_t kGuardByte = 0xA5;

  // n elements; `guard` bytes of the pattern on the open side (any count, so the start's
  // alignment varies with it).
  Guarded(size_t n, Edge edge, size_t guard = 64) : n_(n), guard_(guard) {
    page_ = size_t(sysconf(_SC_PAGESIZE));
    const size_t bytes = n * sizeof(T) + guard;
    const size_t inner = (bytes + page_ - 1) / page_ * page_;
    total_ = inner + 2 * page_;
    void* m = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    base_ = static_cast<uint8_t*>(m);
    mprotect(base_, page_, PROT_NONE);
    mprotect(base_ + page_ + inner, page_, PROT_NONE);
    std::memset(base_ + page_, kGuardByte, inner);
    if (edge == Edge::kEnd) {
      data_ = reinterpret_cast<T*>(base_ + page_ + inner - n * sizeof(T));
      guardAt_ = reinterpret_cast<uint8_t*>(data_) - guard;
    } else {
      data_ = reinterpret_cast<T*>(base_ + page_);
      guardAt_ = base_ + page_ + n * sizeof(T);
    }
    std::memset(static_cast<void*>(data_), 0, n * sizeof(T));
  }
  ~Guarded() { munmap(base_, total_); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return n_; }
  T& operator[](size_t i) { return data_[i]; }
  // True when nothing was written on the open side.
  bool GuardIntact() const {
    for (size_t i = 0; i < guard_; ++i)
      if (guardAt_[i] != kGuardByte) return false;
    return true;
  }
  template <typename Source>
  void Fill(const Source& src) {
    if (n_ != 0) std::memcpy(static_cast<void*>(data_), src.data(), n_ * sizeof(T));
  }

 private:
  size_t n_, guard_, page_ = 0, total_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* guardAt_ = nullptr;
  T* data_ = nullptr;
};

constexpr Edge kEdges[] = {Edge::kEnd, Edge::kStart};

}  // namespace qxtest

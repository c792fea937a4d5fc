// Pool memory: tagged, typed and counted blocks with fault injection and a leak list.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <unordered_map>

#include "platform/kernel/internal.h"

namespace qx::kernel {

namespace {

// Hands out pool memory as single malloc blocks laid out as a header, the caller's bytes and a red
// zone, and keeps a table of live blocks keyed by the caller's pointer. Allocation first consults
// the armed faults, then builds the block and enters it in the table; freeing looks the pointer
// up, checks tag and guards, lets the other services inspect the range, and only then removes and
// releases it. The table, counters and fault settings share one mutex, which is not held during
// malloc or while the guards are checked.
constexpr uint64_t kLiveMagic = 0x4C4F4F50454C4956ULL;  // "LIVEPOOL"
constexpr uint64_t kDeadMagic = 0x4C4F4F5044414544ULL;  // "DEADPOOL"
// Bytes behind every block, filled with kRedZoneByte; a write past the end shows at the free.
constexpr size_t kRedZone = 16;
constexpr unsigned char kRedZoneByte = 0xFD;
constexpr uint64_t kFrontGuard = 0xFDFDFDFDFDFDFDFDULL;

struct alignas(16) Header {
  uint64_t magic;
  uint64_t sequence;
  uint64_t size;
  ULONG tag;
  int type;
  union {
    const void* caller;
    uint64_t callerSlot;  // the same layout with 32- and 64-bit pointers
  };
  uint64_t guard;  // kFrontGuard, just before the block: a write before it shows at the free
};
// The header is 48 bytes: a multiple of 16 keeps the caller's block 16-byte aligned, and the guard
// in the last 8 leaves no padding where a small underrun could go unseen.
static_assert(sizeof(Header) % 16 == 0 && offsetof(Header, guard) + 8 == sizeof(Header));

struct PoolState {
  std::mutex mu;
  // Keyed by the pointer the caller holds; the Header it maps to is the address malloc returned
  // and the one to pass to free.
  std::unordered_map<void*, Header*> live;
  PoolStats stats;
  uint64_t sequence = 0;
  bool poison = true;
  uint64_t attempts = 0;  // since the Nth-allocation fault was set
  uint64_t failNth = 0;
  ULONG failTag = 0;
  // Matching requests seen, how many of them to let pass, how many to fail (0: no limit), and how
  // many have failed.
  uint64_t tagSeen = 0, tagSkip = 0, tagCount = 0, tagFailed = 0;
};

PoolState& Pool() {
  static PoolState p;
  return p;
}

}  // namespace

// Counters restart at zero but the live table stays, so call this with no blocks outstanding: a
// later free would subtract bytes never added.
void PoolConfigure(const Options& options) {
  PoolState& p = Pool();
  qx::kernel::race::HiddenLock lk(p.mu);
  p.stats = {};
  p.sequence = 0;
  p.poison = options.poisonPool;
  p.attempts = 0;
  p.failNth = options.failNthAllocation;
  p.failTag = options.failTag;
  p.tagSeen = p.tagFailed = 0;
  p.tagSkip = options.failTagSkip;
  p.tagCount = options.failTagCount;
}

// Counts from this call, over requests of every tag; 0 disarms the fault.
void PoolFailNth(uint64_t n) {
  PoolState& p = Pool();
  qx::kernel::race::HiddenLock lk(p.mu);
  p.attempts = 0;
  p.failNth = n;
}

void PoolFailTag(ULONG tag, uint64_t skip, uint64_t count) {
  PoolState& p = Pool();
  qx::kernel::race::HiddenLock lk(p.mu);
  p.failTag = tag;
  p.tagSeen = p.tagFailed = 0;
  p.tagSkip = skip;
  p.tagCount = count;
}

std::vector<PoolBlock> PoolLive() {
  PoolState& p = Pool();
  std::vector<std::pair<PoolBlock, const void*>> raw;
  {
    // Only raw records are copied under the lock; the callers are turned into text after it is
    // released.
    qx::kernel::race::HiddenLock lk(p.mu);
    for (auto& [ptr, h] : p.live)
      raw.push_back({{h->tag, h->type, static_cast<size_t>(h->size), h->sequence, {}}, h->caller});
  }
  std::vector<PoolBlock> out;
  for (auto& [block, caller] : raw) {
    out.push_back(block);
    out.back().caller = detail::DescribeCaller(caller);
  }
  std::sort(out.begin(), out.end(),
            [](const PoolBlock& a, const PoolBlock& b) { return a.sequence < b.sequence; });
  return out;
}

PoolStats PoolStatistics() {
  PoolState& p = Pool();
  qx::kernel::race::HiddenLock lk(p.mu);
  return p.stats;
}

// Frees what is left (after it was reported) so that the next runtime starts empty.
void PoolReset() {
  PoolState& p = Pool();
  qx::kernel::race::HiddenLock lk(p.mu);
  for (auto& [ptr, h] : p.live) {
    h->magic = kDeadMagic;
    std::free(h);
  }
  p.live.clear();
  // Disarms both faults. The statistics stay readable until the next PoolConfigure.
  p.failNth = 0;
  p.failTag = 0;
}

namespace detail {

PVOID PoolAllocate(POOL_TYPE type, SIZE_T size, ULONG tag, const void* caller) {
  RequireRuntime("ExAllocatePoolWithTag", caller);
  int base = static_cast<int>(type) & 0x1FF;
  // An odd base type is paged, so it is refused from DISPATCH_LEVEL up.
  bool paged = (base & 1) != 0;
  if (paged && KeGetCurrentIrql() > APC_LEVEL)
    Fatal("paged pool allocated above APC_LEVEL", caller);
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) Fatal("pool allocated above DISPATCH_LEVEL", caller);
  PoolState& p = Pool();
  {
    qx::kernel::race::HiddenLock lk(p.mu);
    bool fail = false;
    // Fires once: with failNth 3 two requests pass, the third fails and the fault disarms itself.
    if (p.failNth != 0 && ++p.attempts == p.failNth) {
      fail = true;
      p.failNth = 0;
    }
    // With skip 2 and count 1, matching requests 1 and 2 pass, 3 fails and 4 passes again.
    if (p.failTag != 0 && tag == p.failTag && ++p.tagSeen > p.tagSkip &&
        (p.tagCount == 0 || p.tagFailed < p.tagCount)) {
      fail = true;
      p.tagFailed++;
    }
    if (fail || uint64_t{size} > (uint64_t{1} << 40)) {
      p.stats.failures++;
      return nullptr;
    }
  }
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size + kRedZone));
  if (h == nullptr) {
    qx::kernel::race::HiddenLock lk(p.mu);
    p.stats.failures++;
    return nullptr;
  }
  h->magic = kLiveMagic;
  h->size = size;
  h->tag = tag;
  h->type = static_cast<int>(type);
  // A 32-bit pointer fills only half the slot, so the whole slot is cleared first.
  h->callerSlot = 0;
  h->caller = caller;
  h->guard = kFrontGuard;
  void* block = h + 1;
  if (p.poison) std::memset(block, 0xA5, size);
  // Filled even when poisoning is off, because PoolFree checks it regardless.
  std::memset(static_cast<char*>(block) + size, kRedZoneByte, kRedZone);
  qx::kernel::race::HiddenLock lk(p.mu);
  // Numbered on entry to the table, so failed requests use up no number.
  h->sequence = ++p.sequence;
  p.live.emplace(block, h);
  p.stats.allocations++;
  p.stats.blocksInUse++;
  p.stats.bytesInUse += size;
  if (p.stats.bytesInUse > p.stats.peakBytes) p.stats.peakBytes = p.stats.bytesInUse;
  return block;
}

void PoolFree(PVOID block, ULONG tag, bool checkTag, const void* caller) {
  if (block == nullptr) Fatal("freeing a null pool pointer", caller);
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) Fatal("pool freed above DISPATCH_LEVEL", caller);
  PoolState& p = Pool();
  Header* h;
  {
    qx::kernel::race::HiddenLock lk(p.mu);
    // The lookup comes before any header read, so a stray or interior pointer is reported without
    // being dereferenced.
    auto it = p.live.find(block);
    if (it == p.live.end())
      Fatal("freeing memory that is not a live pool block (freed twice?)", caller);
    h = it->second;
    if (checkTag && h->tag != tag)
      Fatal("freeing a pool block of tag '" + TagName(h->tag) + "' with tag '" + TagName(tag) + "'",
            caller);
  }
  const char* begin = static_cast<const char*>(block);
  const char* end = begin + static_cast<size_t>(h->size);
  size_t damaged = 0;
  // Keeps the furthest damaged offset: changed bytes at end[0] and end[5] report 6.
  for (size_t i = 0; i < kRedZone; ++i)
    if (static_cast<unsigned char>(end[i]) != kRedZoneByte) damaged = i + 1;
  if (damaged != 0 || h->guard != kFrontGuard)
    Fatal("freeing a pool block of " + std::to_string(h->size) + " bytes, tag '" + TagName(h->tag) +
              "', whose " +
              (damaged != 0
                   ? "red zone was written " + std::to_string(damaged) + " byte(s) past its end"
                   : std::string("header guard was overwritten")) +
              " (allocation #" + std::to_string(h->sequence) + ")",
          caller);
  // These run while the block is still allocated; once it is freed, malloc could give the address
  // to a new owner whose records would then be hit.
  CheckTimersInRange(begin, end, caller);
  CheckDpcsInRange(begin, end, caller);
  CheckWorkItemsInRange(begin, end, caller);
  ForgetIrpsInRange(begin, end, caller);
  LockOrderForget(begin, static_cast<size_t>(h->size));
  {
    qx::kernel::race::HiddenLock lk(p.mu);
    // The lock was dropped after the lookup, so another thread may have removed the block
    // meanwhile; only one erase can succeed.
    if (p.live.erase(block) == 0) Fatal("pool block freed twice at the same time", caller);
    p.stats.frees++;
    p.stats.blocksInUse--;
    p.stats.bytesInUse -= static_cast<size_t>(h->size);
  }
  h->magic = kDeadMagic;
  std::free(h);
}

}  // namespace detail
}  // namespace qx::kernel

using qx::kernel::detail::PoolAllocate;
using qx::kernel::detail::PoolFree;

// The return address is taken here, in the exported function, so that reports name the driver's
// call and not this wrapper.
PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  return PoolAllocate(PoolType, NumberOfBytes, Tag, __builtin_return_address(0));
}
PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  return PoolAllocate(PoolType, NumberOfBytes, 0x656E6F4E /* "None" */,
                      __builtin_return_address(0));
}
VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) {
  PoolFree(P, Tag, true, __builtin_return_address(0));
}
// Accepts a block of any tag: the 0 passed on is not compared.
VOID NTAPI ExFreePool(PVOID P) {
  PoolFree(P, 0, false, __builtin_return_address(0));
}

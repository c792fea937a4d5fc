// What the platform offers a loaded image: per module (ntoskrnl.exe, HAL.dll, USBD.SYS,
// STREAM.SYS) a constant table of {name, address, convention, argument bytes}. The convention and
// the argument bytes come from the function's own declaration, and each entry is checked at
// compile time against the decoration its module's list gives it (Name@8 stdcall, @Name@8
// fastcall, a plain name cdecl), so a list and a declaration that disagree do not build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qx::pe {

enum class Convention : uint8_t { kCdecl, kStdcall, kFastcall, kData };

std::string_view ConventionName(Convention c);

struct Export {
  std::string_view name;     // undecorated
  const void* (*address)();  // gives the address (a constant table cannot hold it cast)
  Convention convention;
  uint16_t argumentBytes;  // what the callee takes off the stack and registers (0: cdecl, data)
};

struct ExportModule {
  std::string_view name;  // as images import it, compared without case
  std::span<const Export> exports;
};

namespace detail {

// Argument bytes as the decoration counts them: each argument takes whole 4-byte slots.
template <class... A>
constexpr uint16_t SlotBytes() {
  return uint16_t((((sizeof(A) + 3) / 4 * 4) + ... + 0));
}

template <class T>
struct Signature {
  static constexpr Convention convention = Convention::kData;
  static constexpr uint16_t bytes = 0;
};
template <class R, bool N, class... A>
struct Signature<R (*)(A...) noexcept(N)> {
  static constexpr Convention convention = Convention::kCdecl;
  static constexpr uint16_t bytes = SlotBytes<A...>();
};
template <class R, bool N, class... A>
struct Signature<R (*)(A..., ...) noexcept(N)> {
  static constexpr Convention convention = Convention::kCdecl;
  static constexpr uint16_t bytes = 0;
};
#if defined(__i386__)
template <class R, class... A>
struct Signature<R(__attribute__((stdcall))*)(A...)> {
  static constexpr Convention convention = Convention::kStdcall;
  static constexpr uint16_t bytes = SlotBytes<A...>();
};
template <class R, class... A>
struct Signature<R(__attribute__((fastcall))*)(A...)> {
  static constexpr Convention convention = Convention::kFastcall;
  static constexpr uint16_t bytes = SlotBytes<A...>();
};
#endif

template <auto Address>
const void* AddressOf() {
  return reinterpret_cast<const void*>(Address);
}

}  // namespace detail

// One entry, its declaration checked against the decoration of the module's list:
// MakeExport<&IoAllocateIrp, Convention::kStdcall, 8>("IoAllocateIrp").
template <auto Address, Convention Decorated, int DecoratedBytes>
consteval Export MakeExport(std::string_view name) {
  using S = detail::Signature<decltype(Address)>;
  static_assert(S::convention == Decorated,
                "the declaration's calling convention differs from the module list's decoration");
  static_assert(Decorated == Convention::kCdecl || Decorated == Convention::kData ||
                    S::bytes == DecoratedBytes,
                "the declaration's argument bytes differ from the module list's decoration");
  const bool calleeCleans = Decorated == Convention::kStdcall || Decorated == Convention::kFastcall;
  return Export{name, &detail::AddressOf<Address>, Decorated,
                uint16_t(calleeCleans ? S::bytes : 0)};
}

// The platform's own modules, built from platform/imports/*.def (empty where the platform is not
// built for 32-bit x86).
std::span<const ExportModule> PlatformExports();

}  // namespace qx::pe

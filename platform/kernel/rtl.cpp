// Run-time library helpers.
#include <unistd.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "platform/kernel/internal.h"

// Helpers for raw memory, counted UTF-16 strings, pool tags, the state directory and UTF-8
// conversion. They keep no state between calls; the registry code builds its directory on
// StateHome and passes paths and value names through Utf8, and the teardown report prints tags
// with TagName.
SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
  auto a = static_cast<const UCHAR*>(Source1);
  auto b = static_cast<const UCHAR*>(Source2);
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  return i;
}

VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  if (SourceString == nullptr) {
    DestinationString->Length = DestinationString->MaximumLength = 0;
    DestinationString->Buffer = nullptr;
    return;
  }
  size_t bytes = std::char_traits<char16_t>::length(SourceString) * sizeof(WCHAR);
  // Caps the length so that MaximumLength, two bytes more, still fits a USHORT: 0xFFFC gives
  // 0xFFFE. A longer source is cut there; "abc" gives 6 and 8.
  if (bytes > 0xFFFC) bytes = 0xFFFC;
  DestinationString->Length = static_cast<USHORT>(bytes);
  DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  // Points at the caller's characters without copying, so they must outlive the string.
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                    BOOLEAN CaseInSensitive) {
  // Lengths are in bytes. Two empty strings compare equal without their buffers being read.
  if (String1->Length != String2->Length) return FALSE;
  size_t n = String1->Length / sizeof(WCHAR);
  for (size_t i = 0; i < n; ++i) {
    WCHAR a = String1->Buffer[i], b = String2->Buffer[i];
    if (CaseInSensitive) {
      // Only a to z are folded, the same range the registry uses for its names.
      if (a >= L'a' && a <= L'z') a = static_cast<WCHAR>(a - L'a' + L'A');
      if (b >= L'a' && b <= L'z') b = static_cast<WCHAR>(b - L'a' + L'A');
    }
    if (a != b) return FALSE;
  }
  return TRUE;
}

namespace qx::kernel {

std::string TagName(ULONG tag) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first: 0x64636261 gives "abcd". Unprintable bytes become '?', so the result has
    // four characters.
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

namespace detail {

// Relative or empty variables are passed over, so the result does not depend on the working
// directory. Nothing is created here.
std::string StateHome() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/qxcam";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/qxcam";
  return "/tmp/qxcam-" + std::to_string(static_cast<unsigned>(getuid()));
}

// chars counts UTF-16 units, not bytes, and a zero unit does not end the conversion.
std::string Utf8(PCWSTR s, size_t chars) {
  std::string out;
  for (size_t i = 0; i < chars; ++i) {
    uint32_t c = static_cast<uint32_t>(s[i]);
    // A surrogate pair is one character; a lone surrogate stands for itself.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < chars && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of i skips the low
      // half.
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(s[i + 1]) - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Three bytes: 0x20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | ((c >> 18) & 0x07));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string Utf8(PCUNICODE_STRING s) {
  if (s == nullptr || s->Buffer == nullptr) return {};
  return Utf8(s->Buffer, s->Length / sizeof(WCHAR));
}

}  // namespace detail
}  // namespace qx::kernel

// The registry store's text of any content through its parser, then a write into it: whatever
// the file held, a query never fails to answer, a write lands, and the values that stood in an
// undamaged store are still there after it (a damaged store is read as empty).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel/runtime.h"

namespace {

const std::string& StoreDir() {
  static const std::string dir = [] {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string t = std::string(base) + "/qxcam-registry-fuzz-XXXXXX";
    if (!mkdtemp(t.data())) std::abort();
    return t;
  }();
  return dir;
}

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace registry = qx::kernel::registry;
  const std::string& dir = StoreDir();
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::FILE* f = std::fopen((dir + "/registry.txt").c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::remove((dir + "/registry.txt.damaged").c_str());
  // The first key the text names, or the driver's own.
  std::string key = "\\Registry\\Machine\\Software\\QX710B\\Snap";
  const size_t open = text.find('['), close = text.find(']', open);
  if (open != std::string::npos && close != std::string::npos)
    key = text.substr(open + 1, close - open - 1);
  const auto before = registry::ListValues(dir, key);
  registry::ReadDword(dir, key, "Contrast");
  registry::KeyExists(dir, key);
  if (!registry::WriteDword(dir, key, "FuzzValue", 0x5A17C0DE)) return 0;  // a refused key
  const auto v = registry::ReadDword(dir, key, "FuzzValue");
  if (!v || *v != 0x5A17C0DE) __builtin_trap();
  // The write kept every value that stood before it, replacing only the first of its name.
  auto expect = before;
  bool replaced = false;
  for (auto& [name, value] : expect) {
    if (!replaced && SameName(name, "FuzzValue")) value = 0x5A17C0DE, replaced = true;
  }
  if (!replaced) expect.emplace_back("FuzzValue", 0x5A17C0DE);
  if (registry::ListValues(dir, key) != expect) __builtin_trap();
  return 0;
}

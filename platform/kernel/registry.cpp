// The registry: one text file of keys and REG_DWORD values, read whole for every query and
// replaced whole (new file, fsync, rename) for every write. Key paths and value names compare
// without regard to case. A file that cannot be parsed is read as empty (with a warning) and is
// moved aside before the next write replaces it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <sstream>

#include "platform/kernel/runtime_impl.h"
#include "platform/kernel/testing.h"

namespace qx::kernel {

namespace {

// Stores and looks up 32-bit values by key path and value name, for C++ callers and for the Rtl*
// calls. A path goes through NormaliseKey first, then Load turns the file into a Store that lives
// for one operation, and a change lasts only once Save has written that Store back. No parsed copy
// is kept between calls, so an edit by another process shows at the next query. Readers hold
// g_registryMu around Load; writers hold StoreLock, which adds a lock file. The Rtl* calls convert
// UTF-16 arguments, resolve the base key and map results to NTSTATUS.
struct Value {
  std::string name;
  uint32_t data = 0;
};
// A parent key needs no entry of its own: Exists infers it from longer paths. Values stay in file
// order.
struct Key {
  std::string path;
  std::vector<Value> values;
};
struct Store {
  std::vector<Key> keys;
  // Set by Load once a line has been skipped. WriteDword and CreateKey pass it to Save.
  bool damaged = false;
};

// Also guards the lastWarned string inside Load, so Load must run with it held. It is not
// recursive: code that holds it must not call the registry functions that lock it.
std::mutex g_registryMu;
// Negative means no simulated crash; otherwise it is the number of bytes WriteAll lets through
// before it reports failure.
std::atomic<long> g_crashAfterBytes{-1};

// Folds only A to Z, so the bytes of non-ASCII UTF-8 characters pass through unchanged and
// accented letters that differ in case stay different names.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
bool SameName(const std::string& a, const std::string& b) {
  return Lower(a) == Lower(b);
}

// "\\Registry\\Machine\\X\\" -> "\\Registry\\Machine\\X"; empty when malformed.
std::string NormaliseKey(std::string path) {
  while (path.size() > 1 && path.back() == '\\') path.pop_back();
  // The prefix is 10 characters including both backslashes, so the bare root "\\Registry" (9 after
  // trimming) is rejected too.
  if (path.size() < 10 || Lower(path.substr(0, 10)) != "\\registry\\") return {};
  // Two backslashes in a row would mean an empty path component.
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '\\' && path[i - 1] == '\\') return {};
  // These characters would break the one-line "[path]" form that Save writes and Load reads back.
  for (char c : path)
    if (c == '\n' || c == '\r' || c == '[' || c == ']' || c == '\0') return {};
  return path;
}

// Keeps a name on one line and free of '=', which separates it from the data. An empty name passes
// and survives a save and reload as "=dword:...".
bool ValidName(const std::string& name) {
  for (char c : name)
    if (c == '\n' || c == '\r' || c == '\0' || c == '=') return false;
  return true;
}

// Creates each missing level in turn: "/a//b" makes "/a/" and then "/a/b/", the empty part being
// skipped. An existing level is not an error, and an empty dir succeeds without creating anything.
bool MakeDirs(const std::string& dir) {
  std::string cur;
  std::stringstream ss(dir);
  std::string part;
  if (!dir.empty() && dir[0] == '/') cur = "/";
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    cur += part + "/";
    if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string StorePath(const std::string& dir) {
  return dir + "/registry.txt";
}

// A file that cannot be opened gives an empty, undamaged Store, which is how a first run starts.
Store Load(const std::string& dir) {
  Store store;
  std::ifstream in(StorePath(dir));
  if (!in) return store;
  std::string line;
  int number = 0;
  // Points into store.keys, which may move its elements on push_back, so it is set again after
  // each key is added.
  Key* current = nullptr;
  while (std::getline(in, line)) {
    ++number;
    // Accepts files saved with CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    bool ok = false;
    if (line[0] == '[' && line.back() == ']') {
      std::string path = NormaliseKey(line.substr(1, line.size() - 2));
      if (!path.empty()) {
        store.keys.push_back({path, {}});
        current = &store.keys.back();
        ok = true;
      }
    } else if (current != nullptr) {
      // For "Start=dword:00000003" eq is 5 and the length 20, so 20 - 5 - 7 = 8 digits remain, the
      // only width accepted. Eight hex digits also cannot exceed 32 bits.
      size_t eq = line.rfind("=dword:");
      if (eq != std::string::npos && line.size() - eq - 7 == 8) {
        char* end = nullptr;
        std::string hex = line.substr(eq + 7);
        unsigned long v = std::strtoul(hex.c_str(), &end, 16);
        // strtoul alone would accept a sign, leading blanks or an "0x" prefix; the digit check
        // turns these away.
        if (end != nullptr && *end == '\0' &&
            hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
          current->values.push_back({line.substr(0, eq), static_cast<uint32_t>(v)});
          ok = true;
        }
      }
    }
    if (!ok) {
      // A line that does not parse costs only itself: the others are kept, and the next save
      // keeps the damaged file aside. One warning per damaged file, not one per query.
      static std::string lastWarned;
      struct stat st {};
      ::stat(StorePath(dir).c_str(), &st);
      // Line number, size and modification time identify the damage, so a file that is changed but
      // still damaged warns again.
      std::string id = StorePath(dir) + ":" + std::to_string(number) + ":" +
                       std::to_string(st.st_size) + ":" + std::to_string(st.st_mtime);
      if (!store.damaged && id != lastWarned) {
        lastWarned = id;
        std::fprintf(stderr,
                     "qxcam kernel: warning: registry store %s is damaged at line %d (\"%.40s\"); "
                     "that line is skipped\n",
                     StorePath(dir).c_str(), number, line.c_str());
      }
      store.damaged = true;
      // A bad key line: its values belong to no key we know.
      if (line[0] == '[') current = nullptr;
    }
  }
  return store;
}

// Loops because write may take only part of the data. Returns false on an error or when the
// simulated crash cut the text short.
bool WriteAll(int fd, const std::string& text) {
  long limit = g_crashAfterBytes.load();
  size_t total = text.size();
  // With a limit of 10 and 200 bytes of text, 10 are written and the save fails. A limit equal to
  // or above the text size has no effect.
  bool crash = limit >= 0 && static_cast<size_t>(limit) < total;
  if (crash) total = static_cast<size_t>(limit);
  size_t done = 0;
  while (done < total) {
    ssize_t n = ::write(fd, text.data() + done, total - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return !crash;
}

// Replaces the store file with `store`: write a new file beside it, flush it, rename it over.
bool Save(const std::string& dir, const Store& store, bool wasDamaged) {
  if (!MakeDirs(dir)) return false;
  if (wasDamaged) {
    // The rename replaces a file of this name left by an earlier save.
    std::string aside = StorePath(dir) + ".damaged";
    if (std::rename(StorePath(dir).c_str(), aside.c_str()) == 0)
      std::fprintf(stderr, "qxcam kernel: warning: damaged registry store kept as %s\n",
                   aside.c_str());
  }
  std::ostringstream out;
  out << "# qxcam registry store: [key path] then name=dword:hex lines\n";
  for (const Key& k : store.keys) {
    out << '[' << k.path << "]\n";
    for (const Value& v : k.values) {
      char hex[16];
      // Zero-padded to the eight digits Load insists on: 10 becomes "0000000a".
      std::snprintf(hex, sizeof hex, "%08x", v.data);
      out << v.name << "=dword:" << hex << '\n';
    }
  }
  // Sits in the same directory because rename cannot cross file systems. The process id keeps it
  // apart from another process's file, and O_TRUNC below clears a leftover of the same name.
  std::string tmp = StorePath(dir) + ".new." + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The data must be flushed before the rename; otherwise a power loss could leave the store's
  // name on a file whose contents never reached the disk.
  bool ok = WriteAll(fd, out.str()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    // A crash here leaves the new file behind; only the rename makes it the store.
    if (g_crashAfterBytes.load() < 0) ::unlink(tmp.c_str());
    return false;
  }
  if (std::rename(tmp.c_str(), StorePath(dir).c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // Flushing the directory makes the rename itself durable. The new store is already in place
  // here, so failing to open the directory does not fail the save.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

// Serialises writers in this process (mutex) and across processes (lock file).
struct StoreLock {
  // Taken before the constructor opens the lock file and released after the destructor body has
  // closed it, since members are destroyed last.
  std::lock_guard<std::mutex> guard{g_registryMu};
  int fd = -1;
  explicit StoreLock(const std::string& dir) {
    if (!MakeDirs(dir)) return;
    // A separate file carries the lock because Save replaces registry.txt: a lock on that would
    // stay with the old file while the next writer locked the new one.
    fd = ::open((dir + "/registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::flock(fd, LOCK_EX);
  }
  ~StoreLock() {
    // Closing the descriptor also drops the flock, which lets a waiting process go on.
    if (fd >= 0) ::close(fd);
  }
};

// Exact key only, first match wins. The pointer is good until s.keys grows, and null can also mean
// a parent that Exists would accept.
Key* FindKey(Store& s, const std::string& path) {
  for (Key& k : s.keys)
    if (SameName(k.path, path)) return &k;
  return nullptr;
}

// True for a stored key and for any parent of one. With only "\\Registry\\Machine\\A\\B" stored,
// "\\Registry\\Machine\\A" exists but "\\Registry\\Mach" does not, because the next character must
// be a backslash.
bool Exists(Store& s, const std::string& path) {
  std::string want = Lower(path);
  for (Key& k : s.keys) {
    std::string have = Lower(k.path);
    if (have == want || (have.size() > want.size() && have.compare(0, want.size(), want) == 0 &&
                         have[want.size()] == '\\'))
      return true;
  }
  return false;
}

// Takes a null key so that a FindKey result can be passed straight in; a missing key then reads as
// a missing value.
Value* FindValue(Key* k, const std::string& name) {
  if (k == nullptr) return nullptr;
  for (Value& v : k->values)
    if (SameName(v.name, name)) return &v;
  return nullptr;
}

// Adds just the key itself, not its parents. The reference is good until another key is added.
Key& Ensure(Store& s, const std::string& path) {
  if (Key* k = FindKey(s, path)) return *k;
  s.keys.push_back({path, {}});
  return s.keys.back();
}

}  // namespace

namespace registry {

std::string DefaultDir() {
  return detail::StateHome() + "/registry";
}
// Without a running runtime the default directory is used, so these functions do not depend on
// one.
std::string ActiveDir() {
  Runtime::Impl* impl = detail::CurrentImpl();
  return impl != nullptr ? impl->registryDir : DefaultDir();
}

// A malformed path, a missing key and a missing value all give nullopt. The mutex is enough for
// reading: Save brings in new contents by rename, so a reader in another process does not see a
// half-written file.
std::optional<uint32_t> ReadDword(const std::string& dir, const std::string& keyPath,
                                  const std::string& name) {
  std::string path = NormaliseKey(keyPath);
  if (path.empty()) return std::nullopt;
  std::lock_guard lk(g_registryMu);
  Store s = Load(dir);
  Value* v = FindValue(FindKey(s, path), name);
  if (v == nullptr) return std::nullopt;
  return v->data;
}

// Load, change and Save happen under one StoreLock, so another writer's update cannot be lost in
// between. An existing value keeps its stored spelling: writing "START" over "Start" changes only
// the data.
bool WriteDword(const std::string& dir, const std::string& keyPath, const std::string& name,
                uint32_t value) {
  std::string path = NormaliseKey(keyPath);
  if (path.empty() || !ValidName(name)) return false;
  StoreLock lock(dir);
  Store s = Load(dir);
  Key& k = Ensure(s, path);
  if (Value* v = FindValue(&k, name))
    v->data = value;
  else
    k.values.push_back({name, value});
  return Save(dir, s, s.damaged);
}

bool DeleteValue(const std::string& dir, const std::string& keyPath, const std::string& name) {
  std::string path = NormaliseKey(keyPath);
  if (path.empty()) return false;
  StoreLock lock(dir);
  Store s = Load(dir);
  Key* k = FindKey(s, path);
  if (k == nullptr) return false;
  // Erasing invalidates the iterator, so the loop is left at once. The key stays even when this
  // was its last value.
  for (auto it = k->values.begin(); it != k->values.end(); ++it)
    if (SameName(it->name, name)) {
      k->values.erase(it);
      return Save(dir, s, false);
    }
  return false;
}

bool CreateKey(const std::string& dir, const std::string& keyPath) {
  std::string path = NormaliseKey(keyPath);
  if (path.empty()) return false;
  StoreLock lock(dir);
  Store s = Load(dir);
  // An existing key succeeds without rewriting the file. FindKey is used rather than Exists, so a
  // parent known only through its subkeys gets its own entry.
  if (FindKey(s, path) != nullptr) return true;
  Ensure(s, path);
  return Save(dir, s, s.damaged);
}

bool KeyExists(const std::string& dir, const std::string& keyPath) {
  std::string path = NormaliseKey(keyPath);
  if (path.empty()) return false;
  std::lock_guard lk(g_registryMu);
  Store s = Load(dir);
  return Exists(s, path);
}

// Returns copies in stored order. A malformed path, a missing key and a key without values all
// give an empty list.
std::vector<std::pair<std::string, uint32_t>> ListValues(const std::string& dir,
                                                         const std::string& keyPath) {
  std::vector<std::pair<std::string, uint32_t>> out;
  std::string path = NormaliseKey(keyPath);
  if (path.empty()) return out;
  std::lock_guard lk(g_registryMu);
  Store s = Load(dir);
  if (Key* k = FindKey(s, path))
    for (Value& v : k->values) out.emplace_back(v.name, v.data);
  return out;
}

}  // namespace registry

namespace testing {
// Applies to each later save until a negative value turns it off.
void SetRegistryCrashAfterBytes(long bytes) {
  g_crashAfterBytes.store(bytes);
}
}  // namespace testing

}  // namespace qx::kernel

// ---- The published calls ----

using qx::kernel::Fatal;
namespace detail = qx::kernel::detail;

namespace {

// The absolute path a RelativeTo/Path pair names; empty when not supported or malformed.
std::string ResolvePath(ULONG RelativeTo, PCWSTR Path, NTSTATUS* status) {
  *status = STATUS_SUCCESS;
  // The optional flag is dropped and changes nothing here. A handle in place of a path string is
  // refused.
  ULONG base = RelativeTo & ~static_cast<ULONG>(RTL_REGISTRY_OPTIONAL);
  if (Path == nullptr || (base & RTL_REGISTRY_HANDLE)) {
    *status = STATUS_INVALID_PARAMETER;
    return {};
  }
  std::string path = detail::Utf8(Path, std::char_traits<char16_t>::length(Path));
  switch (base) {
    case RTL_REGISTRY_ABSOLUTE:
      break;
    case RTL_REGISTRY_SERVICES:
      // An empty Path leaves a trailing backslash, which NormaliseKey trims to give the Services
      // key itself. A Path that starts with a backslash makes a double one and ends as
      // STATUS_OBJECT_PATH_SYNTAX_BAD.
      path = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + path;
      break;
    case RTL_REGISTRY_CONTROL:
      path = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\" + path;
      break;
    default:
      *status = STATUS_INVALID_PARAMETER;
      return {};
  }
  std::string normal = qx::kernel::NormaliseKey(path);
  if (normal.empty()) *status = STATUS_OBJECT_PATH_SYNTAX_BAD;
  return normal;
}

// The caller's address is passed in so that the report points at the code that made the published
// call, not at this helper.
void RequirePassive(const char* api, const void* caller) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) Fatal(std::string(api) + " above PASSIVE_LEVEL", caller);
  detail::RequireRuntime(api, caller);
}

}  // namespace

NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path,
                                      PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                      PVOID Environment) {
  const void* caller = __builtin_return_address(0);
  RequirePassive("RtlQueryRegistryValues", caller);
  if (QueryTable == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status;
  std::string top = ResolvePath(RelativeTo, Path, &status);
  if (!NT_SUCCESS(status)) return status;
  std::string dir = qx::kernel::registry::ActiveDir();
  // Filled during the walk and carried out after the lock is released, since DeleteValue takes
  // g_registryMu itself.
  std::vector<std::pair<std::string, std::string>> deletions;
  {
    // One Load serves the whole table, so its entries see the same state. Query routines run with
    // this mutex held and must not call back into the registry.
    std::lock_guard lk(qx::kernel::g_registryMu);
    qx::kernel::Store store = qx::kernel::Load(dir);
    if (!qx::kernel::Exists(store, top)) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::string keyPath = top;
    for (PRTL_QUERY_REGISTRY_TABLE e = QueryTable; e->QueryRoutine != nullptr || e->Name != nullptr;
         ++e) {
      std::string name = e->Name != nullptr
                             ? detail::Utf8(e->Name, std::char_traits<char16_t>::length(e->Name))
                             : std::string();
      if (e->Flags & RTL_QUERY_REGISTRY_TOPKEY) keyPath = top;
      if (e->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
        // Built from top, not from the current key: subkey entries "A" and then "B" select top\\A
        // and then top\\B. The choice holds for later entries until another subkey or top-key
        // flag.
        keyPath = top + "\\" + name;
        if (!qx::kernel::Exists(store, keyPath)) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (e->QueryRoutine == nullptr) continue;
      }
      // Null for a parent that exists only through its subkeys; its values then count as absent.
      qx::kernel::Key* key = qx::kernel::FindKey(store, keyPath);
      if (e->Flags & RTL_QUERY_REGISTRY_DIRECT) {
        if (e->Name == nullptr || e->EntryContext == nullptr) return STATUS_INVALID_PARAMETER;
        qx::kernel::Value* v = qx::kernel::FindValue(key, name);
        if (v != nullptr) {
          ULONG data = v->data;
          // Copied as bytes, so EntryContext needs room for four bytes but no particular
          // alignment.
          std::memcpy(e->EntryContext, &data, sizeof data);
          if (e->Flags & RTL_QUERY_REGISTRY_DELETE) deletions.emplace_back(keyPath, name);
        } else if (e->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
          return STATUS_OBJECT_NAME_NOT_FOUND;
        } else if (e->DefaultType == REG_DWORD && e->DefaultData != nullptr) {
          std::memcpy(e->EntryContext, e->DefaultData, sizeof(ULONG));
        }
        continue;
      }
      if (e->QueryRoutine == nullptr) return STATUS_INVALID_PARAMETER;
      // Gives the routine a writable, NUL-terminated copy of the name that lasts only for the
      // call.
      auto call = [&](const std::string& valueName, ULONG type, PVOID data, ULONG length) {
        std::u16string wide(valueName.begin(), valueName.end());
        return e->QueryRoutine(wide.data(), type, data, length, Context, e->EntryContext);
      };
      // No name means every value of the key. A failing status from the routine ends the whole
      // query, while a key without values makes no call.
      if (e->Name == nullptr) {
        if (key != nullptr)
          for (qx::kernel::Value& v : key->values) {
            ULONG data = v.data;
            NTSTATUS s = call(v.name, REG_DWORD, &data, sizeof data);
            if (!NT_SUCCESS(s)) return s;
          }
        continue;
      }
      qx::kernel::Value* v = qx::kernel::FindValue(key, name);
      NTSTATUS s = STATUS_SUCCESS;
      if (v != nullptr) {
        ULONG data = v->data;
        s = call(v->name, REG_DWORD, &data, sizeof data);
        if (e->Flags & RTL_QUERY_REGISTRY_DELETE) deletions.emplace_back(keyPath, name);
      } else if (e->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
      } else if (e->DefaultType != REG_NONE) {
        // The default goes to the routine with its own type and length, which need not be
        // REG_DWORD.
        s = call(name, e->DefaultType, e->DefaultData, e->DefaultLength);
      }
      if (!NT_SUCCESS(s)) return s;
    }
  }
  // Reached only when the whole table succeeded. Results are ignored, so a value that has vanished
  // meanwhile does not fail the query.
  for (auto& [key, name] : deletions) qx::kernel::registry::DeleteValue(dir, key, name);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName,
                                     ULONG ValueType, PVOID ValueData, ULONG ValueLength) {
  const void* caller = __builtin_return_address(0);
  RequirePassive("RtlWriteRegistryValue", caller);
  if (ValueType != REG_DWORD) return STATUS_NOT_SUPPORTED;
  if (ValueName == nullptr || ValueData == nullptr || ValueLength != sizeof(ULONG))
    return STATUS_INVALID_PARAMETER;
  NTSTATUS status;
  std::string path = ResolvePath(RelativeTo, Path, &status);
  if (!NT_SUCCESS(status)) return status;
  std::string name = detail::Utf8(ValueName, std::char_traits<char16_t>::length(ValueName));
  if (!qx::kernel::ValidName(name)) return STATUS_OBJECT_NAME_INVALID;
  // With key creation switched off the key must already exist, though a parent known only through
  // its subkeys is enough.
  if (!detail::CurrentImpl()->options.registryCreatesKeys &&
      !qx::kernel::registry::KeyExists(qx::kernel::registry::ActiveDir(), path))
    return STATUS_OBJECT_NAME_NOT_FOUND;
  ULONG data;
  std::memcpy(&data, ValueData, sizeof data);
  return qx::kernel::registry::WriteDword(qx::kernel::registry::ActiveDir(), path, name, data)
             ? STATUS_SUCCESS
             : STATUS_UNSUCCESSFUL;
}

// The name is not checked with ValidName: one that could not be stored is simply not found.
NTSTATUS NTAPI RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
  const void* caller = __builtin_return_address(0);
  RequirePassive("RtlDeleteRegistryValue", caller);
  NTSTATUS status;
  std::string path = ResolvePath(RelativeTo, Path, &status);
  if (!NT_SUCCESS(status)) return status;
  if (ValueName == nullptr) return STATUS_INVALID_PARAMETER;
  return qx::kernel::registry::DeleteValue(
             qx::kernel::registry::ActiveDir(), path,
             detail::Utf8(ValueName, std::char_traits<char16_t>::length(ValueName)))
             ? STATUS_SUCCESS
             : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS NTAPI RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
  const void* caller = __builtin_return_address(0);
  RequirePassive("RtlCheckRegistryKey", caller);
  NTSTATUS status;
  std::string path = ResolvePath(RelativeTo, Path, &status);
  if (!NT_SUCCESS(status)) return status;
  return qx::kernel::registry::KeyExists(qx::kernel::registry::ActiveDir(), path)
             ? STATUS_SUCCESS
             : STATUS_OBJECT_NAME_NOT_FOUND;
}

// Succeeds for a key that already exists and does not consult the registryCreatesKeys option.
NTSTATUS NTAPI RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
  const void* caller = __builtin_return_address(0);
  RequirePassive("RtlCreateRegistryKey", caller);
  NTSTATUS status;
  std::string path = ResolvePath(RelativeTo, Path, &status);
  if (!NT_SUCCESS(status)) return status;
  return qx::kernel::registry::CreateKey(qx::kernel::registry::ActiveDir(), path)
             ? STATUS_SUCCESS
             : STATUS_UNSUCCESSFUL;
}

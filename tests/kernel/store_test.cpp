// The registry store and the system-root files.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/kernel/testing.h"
#include "tests/kernel/fixture.h"

namespace qx::kernel::test {
namespace {

// Tests the registry calls and the Zw file calls against real directories on the host. Each test
// acts through the kernel interface, then checks the result through it or behind its back, with
// the registry helpers or by reading the host file. The directories belong to the fixture, not to
// the runtime, so a test can call Start to replace the runtime and still find earlier data.
// Ordinary failures come back as NTSTATUS values, while misuse such as a wrong IRQL or a bogus
// handle raises FatalError.
const WCHAR kSnapKey[] = u"\\Registry\\MACHINE\\SOFTWARE\\QX710B\\SNAP";

// Returns the status unchecked, so that callers can expect a refusal as well as success.
NTSTATUS WriteDword(PCWSTR key, PCWSTR name, ULONG value) {
  return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, key, name, REG_DWORD, &value, sizeof value);
}

// A file that cannot be opened gives an empty string, so a missing file and an empty one look
// alike to the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Host paths of the store and of the directory that \SystemRoot names map to.
class StoreTest : public KernelTest {
 protected:
  std::string Registry() const { return dir_ + "/registry"; }
  std::string Root() const { return dir_ + "/systemroot"; }
};

TEST_F(StoreTest, DirectQueryFillsPresetVariablesAndNamesIgnoreCase) {
  ASSERT_EQ(WriteDword(kSnapKey, u"HEVENT", 1), STATUS_SUCCESS);
  // The key path is in lower case here but must reach the same key. The value has its top bit set,
  // which shows that all 32 bits survive.
  ASSERT_EQ(WriteDword(u"\\registry\\machine\\software\\qx710b\\snap", u"Other", 0xDEADBEEF),
            STATUS_SUCCESS);
  // The presets differ from the stored values 1 and 0xDEADBEEF, so a variable the query did not
  // fill is noticed.
  ULONG hevent = 7, other = 7, missing = 42;
  // Three entries are used; the fourth stays zeroed and ends the table.
  RTL_QUERY_REGISTRY_TABLE table[4] = {};
  table[0] = {
      nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"hEvEnT"), &hevent, REG_NONE, nullptr,
      0};
  table[1] = {
      nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"OTHER"), &other, REG_NONE, nullptr,
      0};
  table[2] = {nullptr,
              RTL_QUERY_REGISTRY_DIRECT,
              const_cast<PWSTR>(u"Missing"),
              &missing,
              REG_NONE,
              nullptr,
              0};
  EXPECT_EQ(
      RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\REGISTRY\\Machine\\Software\\QX710B\\Snap",
                             table, nullptr, nullptr),
      STATUS_SUCCESS);
  EXPECT_EQ(hevent, 1u);
  EXPECT_EQ(other, 0xDEADBEEFu);
  EXPECT_EQ(missing, 42u);  // absent: the preset stays
  // One value per name: a write in other case replaces it.
  ASSERT_EQ(WriteDword(kSnapKey, u"hevent", 0), STATUS_SUCCESS);
  // Still two values, HEVENT and Other: the lower-case write must not have added a third.
  EXPECT_EQ(registry::ListValues(Registry(), "\\Registry\\MACHINE\\SOFTWARE\\QX710B\\SNAP").size(),
            2u);
  EXPECT_EQ(
      registry::ReadDword(Registry(), "\\Registry\\MACHINE\\SOFTWARE\\QX710B\\SNAP", "HEVENT"), 0u);
  // The store outlives the runtime.
  Start({});
  // Set to something other than the stored 0, so that the 0 below can only come from the query by
  // the new runtime.
  hevent = 9;
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kSnapKey, table, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(hevent, 0u);
}

TEST_F(StoreTest, MissingKeyFailsWithoutTouchingVariablesAndRequiredValuesFail) {
  ULONG v = 5, d = 0;
  ULONG fallback = 77;
  RTL_QUERY_REGISTRY_TABLE table[3] = {};
  table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"A"), &v, REG_NONE, nullptr,
              0};
  // Type, data and length here describe a default, which is used when D is absent from an existing
  // key.
  table[1] = {
      nullptr,        RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"D"), &d, REG_DWORD, &fallback,
      sizeof fallback};
  // A missing key fails the whole query, unlike a missing value in a key that exists.
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kSnapKey, table, nullptr, nullptr),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(v, 5u);
  // Creates the key while leaving both A and D absent.
  ASSERT_EQ(WriteDword(kSnapKey, u"Unrelated", 1), STATUS_SUCCESS);
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kSnapKey, table, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(d, 77u);  // the entry's default
  // The flag turns the absence of A from something skipped into an error.
  table[0].Flags |= RTL_QUERY_REGISTRY_REQUIRED;
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kSnapKey, table, nullptr, nullptr),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // A parent of an existing key exists too.
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\MACHINE\\SOFTWARE\\QX710B",
                                   table, nullptr, nullptr),
            STATUS_SUCCESS);
  // Bad paths and types are refused.
  EXPECT_EQ(
      RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, u"SOFTWARE\\QX710B", table, nullptr, nullptr),
      STATUS_OBJECT_PATH_SYNTAX_BAD);
  // Two separate refusals follow: a string type is not supported, and a REG_DWORD must not come
  // with a length of 2.
  ULONG one = 1;
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kSnapKey, u"S", REG_SZ, &one, sizeof one),
            STATUS_NOT_SUPPORTED);
  EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kSnapKey, u"S", REG_DWORD, &one, 2),
            STATUS_INVALID_PARAMETER);
  // The store is a text file with one value per line, so a line break in a name would split its
  // entry.
  EXPECT_EQ(WriteDword(kSnapKey, u"bad\nname", 1), STATUS_OBJECT_NAME_INVALID);
  // Without key creation a write needs its key to exist.
  Options strict;
  // The SNAP key is left over from the earlier runtime, so a write to it still works, while BUFFER
  // was never created.
  strict.registryCreatesKeys = false;
  Start(strict);
  EXPECT_EQ(WriteDword(u"\\Registry\\MACHINE\\SOFTWARE\\QX710B\\BUFFER", u"Buffer", 1),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(WriteDword(kSnapKey, u"Buffer", 1), STATUS_SUCCESS);
}

// Adds up the DWORD values in the ULONG that the caller passes as the query's context. Returning
// success lets the enumeration go on to the next value.
NTSTATUS NTAPI CollectValue(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context,
                            PVOID entry) {
  auto* sum = static_cast<ULONG*>(context);
  if (type == REG_DWORD && length == 4) *sum += *static_cast<ULONG*>(data);
  return STATUS_SUCCESS;
}

TEST_F(StoreTest, QueryRoutineSeesEveryValueOfTheKey) {
  WriteDword(kSnapKey, u"A", 1);
  WriteDword(kSnapKey, u"B", 20);
  WriteDword(kSnapKey, u"C", 300);
  ULONG sum = 0;
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  // With a routine and no name, the entry is called for each value of the key. The sum 1 + 20 +
  // 300 = 321 has one digit per value, so a lost or repeated value can be told from the result.
  table[0].QueryRoutine = CollectValue;
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kSnapKey, table, &sum, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(sum, 321u);
}

TEST_F(StoreTest, TornWriteLeavesTheOldValue) {
  ASSERT_EQ(WriteDword(kSnapKey, u"HEVENT", 1), STATUS_SUCCESS);
  testing::SetRegistryCrashAfterBytes(20);  // dies half-way through writing the new store
  EXPECT_NE(WriteDword(kSnapKey, u"HEVENT", 2), STATUS_SUCCESS);
  // -1 lifts the limit. The hook takes no runtime, so it is reset here, before the write below
  // that has to succeed.
  testing::SetRegistryCrashAfterBytes(-1);
  EXPECT_EQ(
      registry::ReadDword(Registry(), "\\Registry\\MACHINE\\SOFTWARE\\QX710B\\SNAP", "HEVENT"), 1u);
  // The half-written file left by the crash is not the store, and the next write succeeds.
  ASSERT_EQ(WriteDword(kSnapKey, u"HEVENT", 3), STATUS_SUCCESS);
  EXPECT_EQ(
      registry::ReadDword(Registry(), "\\Registry\\MACHINE\\SOFTWARE\\QX710B\\SNAP", "HEVENT"), 3u);
}

// One line that does not parse costs only that line: the values around it are read, and the
// next write keeps the damaged file aside.
TEST_F(StoreTest, DamagedLineIsSkippedAndTheStoreKeptAside) {
  ASSERT_EQ(WriteDword(kSnapKey, u"HEVENT", 1), STATUS_SUCCESS);
  {
    // Appended text falls under the last key in the file, which is SNAP, the only one written. The
    // inner scope closes the stream, so the text is on disk before the query. The valid HWSNAP
    // line comes after the garbage to show that reading goes on past it.
    std::ofstream out(Registry() + "/registry.txt", std::ios::app);
    out << "\x01\x02 garbage without structure\nHWSNAP=dword:00000007\n";
  }
  ULONG v = 9, after = 9;
  RTL_QUERY_REGISTRY_TABLE table[3] = {};
  table[0] = {
      nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"HEVENT"), &v, REG_NONE, nullptr, 0};
  table[1] = {
      nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"HWSNAP"), &after, REG_NONE, nullptr,
      0};
  EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kSnapKey, table, nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(after, 7u);
  // This write replaces the store, and it is what puts the damaged text into the .damaged file;
  // HEVENT must be carried over.
  ASSERT_EQ(WriteDword(kSnapKey, u"Buffer", 1), STATUS_SUCCESS);
  EXPECT_EQ(
      registry::ReadDword(Registry(), "\\Registry\\MACHINE\\SOFTWARE\\QX710B\\SNAP", "HEVENT"), 1u);
  EXPECT_NE(ReadFile(Registry() + "/registry.txt.damaged").find("garbage"), std::string::npos);
  EXPECT_EQ(
      registry::ReadDword(Registry(), "\\Registry\\MACHINE\\SOFTWARE\\QX710B\\SNAP", "Buffer"), 1u);
}

// A write produces a new store file, so overlapping writers could each drop the other's value
// unless reading and replacing happen as one step. Six threads with five names each must leave 30
// values; thread 3, for example, ends with V3_4 = 34.
TEST_F(StoreTest, ConcurrentWritersLoseNoValue) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        std::string narrow = "V" + std::to_string(t) + "_" + std::to_string(i);
        // The names are plain ASCII, so each char widens to one UTF-16 unit.
        std::u16string name(narrow.begin(), narrow.end());
        EXPECT_EQ(WriteDword(kSnapKey, name.c_str(), static_cast<ULONG>(t * 10 + i)),
                  STATUS_SUCCESS);
      }
    });
  for (auto& t : threads) t.join();
  auto values = registry::ListValues(Registry(), "\\Registry\\MACHINE\\SOFTWARE\\QX710B\\SNAP");
  EXPECT_EQ(values.size(), 30u);
}

TEST_F(StoreTest, RegistryAndFilesOnlyAtPassiveLevel) {
  KIRQL old;
  // These calls may block on disk, which is not allowed at DISPATCH_LEVEL; they must raise a fatal
  // error, not return a status.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_THROW(WriteDword(kSnapKey, u"A", 1), FatalError);
  HANDLE h;
  IO_STATUS_BLOCK iosb;
  EXPECT_THROW(ZwClose(nullptr), FatalError);
  KeLowerIrql(old);
  (void)h;
  (void)iosb;
}

// ---- Files ----

NTSTATUS Create(const WCHAR* name, ULONG disposition, HANDLE* h, IO_STATUS_BLOCK* iosb,
                ULONG attributes = OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE) {
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, name);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &path, attributes, nullptr, nullptr);
  // Only the disposition and the attributes vary between callers. FILE_NON_DIRECTORY_FILE makes
  // opening a directory fail, which the \SystemRoot\sub case below depends on.
  return ZwCreateFile(h, GENERIC_WRITE | SYNCHRONIZE, &oa, iosb, nullptr, FILE_ATTRIBUTE_NORMAL, 0,
                      disposition, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr,
                      0);
}

// Replaces the file with the given bytes and returns the first failure. The handle is closed even
// when the write fails, so no open file is left for teardown to report.
NTSTATUS Dump(const WCHAR* name, const std::string& bytes) {
  HANDLE h;
  IO_STATUS_BLOCK iosb;
  NTSTATUS s = Create(name, FILE_OVERWRITE_IF, &h, &iosb);
  if (!NT_SUCCESS(s)) return s;
  LARGE_INTEGER offset{};
  s = ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, const_cast<char*>(bytes.data()),
                  static_cast<ULONG>(bytes.size()), &offset, nullptr);
  // The byte count matters only after success; after a failure the field is compared with itself
  // and passes.
  EXPECT_EQ(iosb.Information, NT_SUCCESS(s) ? bytes.size() : iosb.Information);
  ZwClose(h);
  return s;
}

TEST_F(StoreTest, SnapshotFileIsCreatedThenReplaced) {
  HANDLE h;
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(Create(u"\\SystemRoot\\snap.dat", FILE_OVERWRITE_IF, &h, &iosb), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, FILE_CREATED);
  ZwClose(h);
  // Much longer than the two bytes written next, so any old content left behind would show in the
  // file.
  EXPECT_EQ(Dump(u"\\SystemRoot\\snap.dat", std::string(28800, 'Y')), STATUS_SUCCESS);
  EXPECT_EQ(ReadFile(Root() + "/snap.dat").size(), 28800u);
  // Replaced, not appended to; the existing name is found whatever its case.
  EXPECT_EQ(Dump(u"\\SYSTEMROOT\\SNAP.DAT", "UV"), STATUS_SUCCESS);
  EXPECT_EQ(ReadFile(Root() + "/snap.dat"), "UV");
  // On a case-sensitive host file system, a name taken literally would have made a second file.
  EXPECT_FALSE(std::filesystem::exists(Root() + "/SNAP.DAT"));
  // Other dispositions.
  EXPECT_EQ(Create(u"\\SystemRoot\\snap.dat", FILE_CREATE, &h, &iosb),
            STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(Create(u"\\SystemRoot\\none.dat", FILE_OPEN, &h, &iosb), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(Create(u"\\SystemRoot\\nodir\\x.dat", FILE_OVERWRITE_IF, &h, &iosb),
            STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_THROW(ZwClose(reinterpret_cast<HANDLE>(0x1234)), FatalError);
}

TEST_F(StoreTest, NamesCannotLeaveTheSystemRoot) {
  std::filesystem::create_directories(Root() + "/sub");
  std::string outside = dir_ + "/outside";
  std::filesystem::create_directories(outside);
  { std::ofstream(outside + "/victim.dat") << "keep"; }
  // Both links have well-formed names, so only looking at where the path leads on the host can
  // refuse them.
  std::filesystem::create_symlink(outside, Root() + "/linkdir");
  std::filesystem::create_symlink(outside + "/victim.dat", Root() + "/victim.dat");
  struct Case {
    const WCHAR* name;
    NTSTATUS status;
  };
  // The expected status tells the reason apart. Dot or empty components and forward slashes under
  // \SystemRoot make the name invalid, a name that gives no file under \SystemRoot is a path not
  // found, and a link leading outside is denied.
  const Case cases[] = {
      {u"\\SystemRoot\\..\\outside\\victim.dat", STATUS_OBJECT_NAME_INVALID},
      {u"\\SystemRoot\\sub\\..\\..\\outside\\victim.dat", STATUS_OBJECT_NAME_INVALID},
      {u"\\SystemRoot\\.\\snap.dat", STATUS_OBJECT_NAME_INVALID},
      {u"\\SystemRoot\\sub\\\\snap.dat", STATUS_OBJECT_NAME_INVALID},
      {u"\\SystemRoot\\a/../../outside/victim.dat", STATUS_OBJECT_NAME_INVALID},
      {u"\\SystemRoot\\", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\??\\C:\\victim.dat", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"/tmp/victim.dat", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"\\SystemRoot\\linkdir\\victim.dat", STATUS_ACCESS_DENIED},
      {u"\\SystemRoot\\victim.dat", STATUS_ACCESS_DENIED},
      {u"\\SystemRoot\\sub", STATUS_FILE_IS_A_DIRECTORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    // Starts non-null, so the check below proves that a failed create clears the handle.
    HANDLE h = reinterpret_cast<HANDLE>(1);
    IO_STATUS_BLOCK iosb;
    // This disposition would truncate an existing file, so a name let through by mistake would
    // destroy the "keep" text checked after the loop.
    EXPECT_EQ(Create(c.name, FILE_OVERWRITE_IF, &h, &iosb), c.status);
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_EQ(ReadFile(outside + "/victim.dat"), "keep");
  // An ordinary subdirectory still works, so the refusals above do not come from rejecting every
  // nested name.
  EXPECT_EQ(Dump(u"\\SystemRoot\\sub\\ok.dat", "fine"), STATUS_SUCCESS);
  EXPECT_EQ(ReadFile(Root() + "/sub/ok.dat"), "fine");
}

TEST_F(StoreTest, OpenHandleIsReportedAtTeardown) {
  HANDLE h;
  IO_STATUS_BLOCK iosb;
  // The handle is left open on purpose, so that Shutdown has one file to count.
  ASSERT_EQ(Create(u"\\SystemRoot\\snap.dat", FILE_OVERWRITE_IF, &h, &iosb), STATUS_SUCCESS);
  TeardownReport report = rt_->Shutdown();
  EXPECT_EQ(report.openFiles, 1u);
  EXPECT_NE(report.text.find("never closed"), std::string::npos);
}

}  // namespace
}  // namespace qx::kernel::test

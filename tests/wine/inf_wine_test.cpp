// The camera's driver INF under the system's SetupAPI: the version section, the model line for
// the camera's hardware id, every section and string the INF names, and its registry part
// installed into the system registry (twice: a value changed in between is kept, a value removed
// comes back with its default).
//
//   inf_wine_test INF_PATH      (prints "VALUE KEY\NAME=N" for every installed settings value,
//                                then "RESULT <passed> <failed>" last)
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/vfw/vfw.h"
#include "tests/wine/wine_check.h"

namespace {

// The few SetupAPI and registry services this program calls, with their published layouts and
// calling conventions.
using HINF = void*;
using HKEY = struct HKEY__*;
using REGSAM = DWORD;
// SetupAPI fills this cursor to mark one line of an open INF, and the helpers below only pass it
// back. It stays meaningful only while that INF handle is open.
struct INFCONTEXT {
  void* Inf;
  void* CurrentInf;
  UINT Section;
  UINT Line;
};
// Two pointers and two UINTs make 16 bytes only when a pointer has 4 bytes. With 8-byte pointers
// the sum would be 24, so this program compiles for 32-bit targets alone.
static_assert(sizeof(INFCONTEXT) == 16);

constexpr DWORD INF_STYLE_WIN4 = 0x00000002;
constexpr UINT SPINST_REGISTRY = 0x00000004;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr DWORD REG_DWORD = 4;
constexpr LONG ERROR_SUCCESS = 0;
// The predefined roots are fixed numbers used as handles, not keys this program opened, so they
// are passed on directly and not closed.
const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));
// SetupOpenInfFileA reports failure with this all-ones handle rather than null, so a plain null
// test would miss a failed open.
const HINF INVALID_HINF = reinterpret_cast<HINF>(static_cast<std::intptr_t>(-1));

}  // namespace

extern "C" {
QX_IMPORT HINF QX_WINAPI SetupOpenInfFileA(const char* name, const char* inf_class, DWORD style,
                                           UINT* error_line);
QX_IMPORT void QX_WINAPI SetupCloseInfFile(HINF inf);
// Gives -1 for a section that is absent and 0 for one that is there but empty. SectionExists
// depends on that difference.
QX_IMPORT LONG QX_WINAPI SetupGetLineCountA(HINF inf, const char* section);
// A null key matches any line, which is how main walks sections whose keys are not known
// beforehand.
QX_IMPORT BOOL QX_WINAPI SetupFindFirstLineA(HINF inf, const char* section, const char* key,
                                             INFCONTEXT* context);
// Moves to the next line of the section whatever its key is, so a caller that wants one key has to
// filter. The loops here pass the same context as input and output.
QX_IMPORT BOOL QX_WINAPI SetupFindNextLine(const INFCONTEXT* in, INFCONTEXT* out);
QX_IMPORT DWORD QX_WINAPI SetupGetFieldCount(const INFCONTEXT* context);
QX_IMPORT BOOL QX_WINAPI SetupGetStringFieldA(const INFCONTEXT* context, DWORD index, char* buffer,
                                              DWORD size, DWORD* required);
QX_IMPORT BOOL QX_WINAPI SetupInstallFromInfSectionA(HWND owner, HINF inf, const char* section,
                                                     UINT flags, HKEY relative_root,
                                                     const char* source_root, UINT copy_flags,
                                                     void* callback, void* context,
                                                     void* device_info_set, void* device_info);
QX_IMPORT LONG QX_WINAPI RegCreateKeyExA(HKEY key, const char* sub, DWORD reserved, char* cls,
                                         DWORD options, REGSAM sam, void* security, HKEY* result,
                                         DWORD* disposition);
QX_IMPORT LONG QX_WINAPI RegOpenKeyExA(HKEY key, const char* sub, DWORD options, REGSAM sam,
                                       HKEY* result);
QX_IMPORT LONG QX_WINAPI RegCloseKey(HKEY key);
QX_IMPORT LONG QX_WINAPI RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_size,
                                       DWORD* reserved, char* cls, DWORD* cls_size,
                                       void* last_write);
QX_IMPORT LONG QX_WINAPI RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_size,
                                       DWORD* reserved, DWORD* type, BYTE* data, DWORD* data_size);
QX_IMPORT LONG QX_WINAPI RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type,
                                        const BYTE* data, DWORD size);
QX_IMPORT LONG QX_WINAPI RegDeleteValueA(HKEY key, const char* name);
QX_IMPORT LONG QX_WINAPI RegDeleteTreeA(HKEY key, const char* sub);
}

namespace {

using qx::wine_test::Check;

// INF section names and GUID digits may be written in either case, so they are compared without
// regard to it. Only A to Z are folded, independent of the locale. The length test comes first, so
// that indexing b by the positions of a stays in range.
bool Same(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Index 0 is the key on the left of the equals sign and values count from 1. A field that is
// absent and one that does not fit in 512 bytes with its terminator both come back empty; nothing
// is returned cut short.
std::string Field(const INFCONTEXT& line, DWORD index) {
  char text[512];
  DWORD need = 0;
  if (!SetupGetStringFieldA(&line, index, text, sizeof text, &need)) return {};
  return text;
}

// The field `index` of the line `key` in `section` (the strings substituted), empty if absent.
std::string Value(HINF inf, const char* section, const char* key, DWORD index = 1) {
  INFCONTEXT line{};
  // Only the first line with this key is looked at; ListFields is the helper for keys that may
  // repeat.
  if (!SetupFindFirstLineA(inf, section, key, &line)) return {};
  return Field(line, index);
}

// An empty section counts as existing, because its line count is 0 and not negative.
bool SectionExists(HINF inf, const std::string& name) {
  return SetupGetLineCountA(inf, name.c_str()) >= 0;
}

// Every field of every line `key` = a, b, ... in `section`.
std::vector<std::string> ListFields(HINF inf, const std::string& section, const char* key) {
  // Fields are gathered in file order across repeated lines: "AddReg = A, B" followed by "AddReg =
  // C" gives A, B, C. With no such line the result is empty, and the callers' loops then check
  // nothing.
  std::vector<std::string> out;
  INFCONTEXT line{};
  if (!SetupFindFirstLineA(inf, section.c_str(), key, &line)) return out;
  do {
    char name[256];
    DWORD need = 0;
    // The search only places the cursor on the first match, so lines with other keys turn up
    // afterwards and are skipped here. In a do-while, continue still evaluates the condition, so
    // the cursor moves on.
    if (!SetupGetStringFieldA(&line, 0, name, sizeof name, &need) || !Same(name, key)) continue;
    // The count leaves out the key field, so the last value has the index equal to the count and
    // the bound is inclusive.
    for (DWORD i = 1; i <= SetupGetFieldCount(&line); ++i) out.push_back(Field(line, i));
  } while (SetupFindNextLine(&line, &line));
  return out;
}

// The sections an install section refers to must all be there: AddReg, CopyFiles, the service
// and interface sections and theirs. Include and Needs name the system's own INFs.
void CheckReferences(HINF inf, const std::string& install) {
  Check(SectionExists(inf, install), "install section [" + install + "] exists");
  for (const char* key : {"AddReg", "CopyFiles"})
    for (const std::string& s : ListFields(inf, install, key))
      Check(SectionExists(inf, s), "[" + install + "] " + key + " names [" + s + "], which exists");
  const std::string services = install + ".Services";
  Check(SectionExists(inf, services), "[" + services + "] exists");
  INFCONTEXT line{};
  // Remembers that a line was found, so that an INF without AddService fails a check below instead
  // of skipping this block unnoticed.
  bool service = false;
  if (SetupFindFirstLineA(inf, services.c_str(), "AddService", &line)) {
    service = true;
    Check(Field(line, 1) == "qxcam710", "the service is named qxcam710");
    // An AddService line holds the service name, flags and then the section that describes the
    // service, hence field 3.
    const std::string section = Field(line, 3);
    Check(SectionExists(inf, section), "the service section [" + section + "] exists");
    Check(Value(inf, section.c_str(), "ServiceType") == "1", "a kernel driver service");
    Check(Value(inf, section.c_str(), "StartType") == "3", "started on demand");
    const std::string binary = Value(inf, section.c_str(), "ServiceBinary");
    // The backslash and the 12 characters of qxcam710.sys make 13. The size test runs first, so
    // the subtraction cannot wrap below zero, and it also demands some folder in front of the file
    // name.
    Check(binary.size() > 13 && Same(binary.substr(binary.size() - 13), "\\qxcam710.sys"),
          "the service runs qxcam710.sys (" + binary + ")");
  }
  Check(service, "an AddService line");
  const std::string interfaces = install + ".Interfaces";
  std::set<std::string> categories;
  if (SetupFindFirstLineA(inf, interfaces.c_str(), "AddInterface", &line)) {
    do {
      // The first field is the category GUID and the third names the section with that interface's
      // own AddReg. Categories are collected over all lines first, as the two that matter may come
      // in any order.
      categories.insert(Field(line, 1));
      const std::string section = Field(line, 3);
      Check(SectionExists(inf, section), "the interface section [" + section + "] exists");
      for (const std::string& s : ListFields(inf, section, "AddReg"))
        Check(SectionExists(inf, s), "[" + section + "] AddReg names [" + s + "], which exists");
    } while (SetupFindNextLine(&line, &line));
  }
  // The capture and video categories of kernel streaming.
  bool capture = false, video = false;
  for (const std::string& c : categories) {
    // The flag keeps its value once set, so a later category that does not match cannot clear it.
    capture = capture || Same(c, "{65E8773D-8F56-11D0-A3B9-00A0C9223196}");
    video = video || Same(c, "{6994AD05-93EF-11D0-A3CC-00A0C9223196}");
  }
  Check(capture && video, "the filter is registered in the capture and video categories");
}

// Every %name% of the file has its line in [Strings] (%12% and the like are folder numbers).
void CheckStrings(HINF inf, const char* path) {
  // The raw text is read because SetupAPI hands out fields with their strings already substituted,
  // which would hide the %name% tokens this check is about.
  std::FILE* f = std::fopen(path, "rb");
  Check(f != nullptr, "the INF can be read");
  if (!f) return;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  size_t pos = 0, count = 0;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    // A last line without a newline sets the position to the end of the text, which ends the loop
    // after that line has been handled.
    pos = eol == std::string::npos ? text.size() : eol + 1;
    // The comment is cut off before the scan, so that a percent sign in a remark is not taken for
    // a token.
    const size_t comment = line.find(';');
    if (comment != std::string::npos) line.resize(comment);
    for (size_t a = line.find('%'); a != std::string::npos;) {
      const size_t b = line.find('%', a + 1);
      // A percent sign without a partner ends the scan of this line.
      if (b == std::string::npos) break;
      const std::string name = line.substr(a + 1, b - a - 1);
      const bool number = !name.empty() && name.find_first_not_of("0123456789") == name.npos;
      if (!number) {
        // Counting the tokens lets the check at the end fail when none was found, as otherwise a
        // file without tokens would pass with nothing tested.
        ++count;
        INFCONTEXT ctx{};
        Check(SetupFindFirstLineA(inf, "Strings", name.c_str(), &ctx) != 0,
              "[Strings] holds %" + name + "%");
      }
      // The search resumes after the closing sign, so that it is not taken as the next opening
      // one. In "%12%\%Name%" the first pair gives 12, which is skipped as a number, and the
      // second gives Name.
      a = line.find('%', b + 1);
    }
  }
  Check(count > 0, "the INF uses its [Strings]");
}

// Prints every value under HKLM\SOFTWARE\QX710B as "VALUE KEY\NAME=N", keys relative to it.
void Dump(HKEY key, const std::string& path) {
  // Goes depth first: the values of this key, then each subkey by recursion. The root is passed
  // with an empty path.
  for (DWORD i = 0;; ++i) {
    char name[256];
    // The sizes are both input and output: each call replaces the capacity with the length it
    // found. They are therefore set afresh for each index.
    DWORD size = sizeof name, type = 0, value = 0, bytes = sizeof value;
    if (RegEnumValueA(key, i, name, &size, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                      &bytes) != ERROR_SUCCESS)
      break;
    Check(type == REG_DWORD, path + "\\" + name + " is a DWORD");
    std::printf("VALUE %s\\%s=%lu\n", path.c_str(), name, static_cast<unsigned long>(value));
  }
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    HKEY sub = nullptr;
    if (RegOpenKeyExA(key, name, 0, KEY_ALL_ACCESS, &sub) != ERROR_SUCCESS) continue;
    // The path grows by one name per level: OPTION under the root stays "OPTION", and MANUAL below
    // it becomes "OPTION\MANUAL". The subkey's handle must stay open until the recursion returns.
    Dump(sub, path.empty() ? name : path + "\\" + name);
    RegCloseKey(sub);
  }
}

// Returns false when the key cannot be opened or holds no such value, and then leaves the caller's
// variable as it was. The checks in main rely on that for their starting values.
bool ReadDword(const char* key, const char* name, DWORD* value) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) return false;
  bool found = false;
  for (DWORD i = 0;; ++i) {
    char n[256];
    DWORD size = sizeof n, type = 0, v = 0, bytes = sizeof v;
    if (RegEnumValueA(k, i, n, &size, nullptr, &type, reinterpret_cast<BYTE*>(&v), &bytes) !=
        ERROR_SUCCESS)
      break;
    if (Same(n, name)) {
      *value = v;
      found = true;
    }
  }
  RegCloseKey(k);
  return found;
}

bool InstallRegistry(HINF inf, const std::string& section) {
  // HKR lines of the install section land in a scratch key: there is no device key here.
  HKEY scratch = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\qxcam-inf-test", 0, nullptr, 0, KEY_ALL_ACCESS,
                      nullptr, &scratch, nullptr) != ERROR_SUCCESS)
    return false;
  // The flag limits the install to registry operations. No files are copied, so the source folder,
  // callback and device arguments can stay null. Lines that name HKLM go to the real registry, not
  // to the scratch key.
  const BOOL ok =
      SetupInstallFromInfSectionA(nullptr, inf, section.c_str(), SPINST_REGISTRY, scratch, nullptr,
                                  0, nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(scratch);
  return ok != 0;
}

}  // namespace

// Exit code 2 means wrong usage, and no RESULT line is printed then. Once the INF has been tried,
// each way out prints that line, with code 1 if a check failed.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: inf_wine_test INF_PATH\n");
    return 2;
  }
  UINT error_line = 0;
  HINF inf = SetupOpenInfFileA(argv[1], nullptr, INF_STYLE_WIN4, &error_line);
  Check(inf != INVALID_HINF, "SetupOpenInfFile (error at line " + std::to_string(error_line) + ")");
  // Nothing below works without the handle, so the run ends here, but still with a RESULT line
  // that counts the failed open.
  if (inf == INVALID_HINF) {
    qx::wine_test::Result();
    return 1;
  }

  Check(Value(inf, "Version", "Class") == "Image", "class Image");
  Check(Same(Value(inf, "Version", "ClassGUID"), "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}"),
        "the Image class GUID");
  Check(Value(inf, "Version", "Provider") == "Telvoza", "provider Telvoza");
  Check(!Value(inf, "Version", "DriverVer").empty(), "a driver version");

  // [Manufacturer] names the models section; its line names the install section and the id.
  std::string install;
  INFCONTEXT line{};
  if (SetupFindFirstLineA(inf, "Manufacturer", nullptr, &line)) {
    const std::string models = Field(line, 1);
    Check(SectionExists(inf, models), "the models section [" + models + "] exists");
    INFCONTEXT model{};
    if (SetupFindFirstLineA(inf, models.c_str(), nullptr, &model)) {
      do {
        // In a model line the key is the description, field 1 the install section and field 2 the
        // hardware id. If several lines carry this id, the last one decides.
        if (Same(Field(model, 2), "USB\\VID_F0C7&PID_0710")) install = Field(model, 1);
      } while (SetupFindNextLine(&model, &model));
    }
  }
  Check(!install.empty(), "a model line names USB\\VID_F0C7&PID_0710");
  // Without an install section the reference checks are skipped, so that one missing model line
  // does not bring a string of follow-on failures.
  if (!install.empty()) CheckReferences(inf, install);
  CheckStrings(inf, argv[1]);
  Check(Value(inf, "DestinationDirs", "DefaultDestDir") == "12", "files go to the drivers folder");
  Check(Value(inf, "SourceDisksFiles", "qxcam710.sys") == "1", "qxcam710.sys is on the disk");

  // The registry part, on a registry without the camera's keys.
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\QX710B");
  // The tree was deleted just before, whether or not it existed, so the values found next come
  // from this install and not from an earlier run.
  Check(InstallRegistry(inf, install), "the install section's registry part installs");
  HKEY root = nullptr;
  Check(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\QX710B", 0, KEY_ALL_ACCESS, &root) ==
            ERROR_SUCCESS,
        "HKLM\\SOFTWARE\\QX710B exists");
  // The handle began as null, so this is true only after a successful open.
  if (root) {
    Dump(root, "");
    RegCloseKey(root);
  }

  // Installed again: a changed value stays, a removed one comes back with its default.
  HKEY key = nullptr;
  // The exposure starts at 1 because its expected default is 0: a read that finds nothing leaves 1
  // and cannot pass for the default.
  DWORD before = 0, after = 0, exposure = 1;
  const bool had = ReadDword("SOFTWARE\\QX710B\\DEFAULT", "Brightness", &before);
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\QX710B\\DEFAULT", 0, KEY_ALL_ACCESS, &key) ==
      ERROR_SUCCESS) {
    // Any value other than the installed one would do. If the INF set 100, 117 is stored here, and
    // reading 117 after the second install shows it was kept, while 100 would show it was
    // overwritten.
    const DWORD changed = before + 17;
    RegSetValueExA(key, "Brightness", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&changed),
                   sizeof changed);
    RegCloseKey(key);
  }
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\QX710B\\OPTION\\MANUAL", 0, KEY_ALL_ACCESS,
                    &key) == ERROR_SUCCESS) {
    RegDeleteValueA(key, "EXPOSURE");
    RegCloseKey(key);
  }
  Check(InstallRegistry(inf, install), "the registry part installs again");
  // The order matters: the value is read into after before it is compared, and the first read must
  // have succeeded, or there was no installed value to build on.
  Check(had && ReadDword("SOFTWARE\\QX710B\\DEFAULT", "Brightness", &after) && after == before + 17,
        "a reinstall keeps a changed value");
  Check(ReadDword("SOFTWARE\\QX710B\\OPTION\\MANUAL", "EXPOSURE", &exposure) && exposure == 0,
        "a reinstall writes a missing value with its default");
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\QX710B");
  RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\qxcam-inf-test");

  // The handle is closed only now because both installs and all the lookups read through it.
  SetupCloseInfFile(inf);
  return qx::wine_test::Result();
}

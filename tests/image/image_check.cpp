// image_check IMAGE MAP DEF...: checks the kernel image as the system's loader would see it. A
// PE32 image for x86, subsystem native, the WDM-driver flag, entry at DriverEntry@8 (from the
// link map), the checksum right, base relocations there and intact, no TLS, no static
// constructors (input sections in the map), no section both writable and executable, stripped, and
// every import a name of its module's list (the .def files, LIBRARY line = module). Prints each
// failure; exit 1 if any.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "driver/image/pe_file.h"

namespace {

int failures = 0;
void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAIL: %s\n", what.c_str());
    ++failures;
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "@Name@8" and "Name@8" are exported as "Name".
std::string Undecorated(std::string name) {
  if (!name.empty() && name[0] == '@') name.erase(0, 1);
  const size_t at = name.find('@');
  if (at != std::string::npos) name.erase(at);
  return name;
}

// Module (lower case) -> undecorated export names, from the .def lists.
bool ReadDef(const std::string& path, std::map<std::string, std::set<std::string>>& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line, module;
  bool exports = false;
  while (std::getline(in, line)) {
    const size_t semi = line.find(';');
    if (semi != std::string::npos) line.erase(semi);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (line.empty()) continue;
    if (line.rfind("LIBRARY ", 0) == 0) {
      module = Lower(line.substr(8));
    } else if (line == "EXPORTS") {
      exports = true;
    } else if (exports && !module.empty()) {
      out[module].insert(Undecorated(line));
    }
  }
  return !module.empty();
}

// The RVA of a symbol in the link map ("0x00011000  DriverEntry@8"), or 0.
uint32_t MapSymbol(const std::string& path, const std::string& symbol, uint32_t imageBase) {
  std::ifstream in(path);
  std::string line;
  const std::regex row("^\\s+0x([0-9a-fA-F]+)\\s+" + symbol + "\\s*$");
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_match(line, m, row)) return uint32_t(std::stoul(m[1], nullptr, 16)) - imageBase;
  return 0;
}

// Input sections of the map that only a runtime would use: static constructors and destructors
// (the linker puts them inside .text, so no section of the image shows them), TLS data and the
// C runtime's initialiser tables. Returns them with their objects.
std::vector<std::string> RuntimeSections(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  const std::regex row(
      "^ (\\.(ctors|dtors|tls|CRT\\$)\\S*)\\s+0x[0-9a-fA-F]+\\s+0x([0-9a-fA-F]+)\\s+(\\S.*)$");
  std::smatch m;
  std::vector<std::string> found;
  while (std::getline(in, line))
    if (std::regex_match(line, m, row) && std::stoul(m[3], nullptr, 16) != 0)
      found.push_back(m[1].str() + " of " + m[4].str());
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: image_check IMAGE MAP DEF...\n");
    return 2;
  }
  qx::image::PeFile pe;
  if (!pe.Load(argv[1])) {
    std::printf("FAIL: %s: %s\n", argv[1], pe.error().c_str());
    return 1;
  }
  std::map<std::string, std::set<std::string>> allowed;
  for (int i = 3; i < argc; ++i) Check(ReadDef(argv[i], allowed), std::string("read ") + argv[i]);

  Check(pe.Machine() == 0x14C, "machine is i386");
  Check(pe.Subsystem() == 1, "subsystem is native (1), not " + std::to_string(pe.Subsystem()));
  Check((pe.DllCharacteristics() & 0x2000) != 0, "the WDM-driver flag is set");
  const uint32_t entry = MapSymbol(argv[2], "DriverEntry@8", pe.ImageBase());
  Check(entry != 0 && pe.EntryPoint() == entry, "the entry point is DriverEntry@8");
  Check(pe.Checksum() != 0 && pe.Checksum() == pe.ComputeChecksum(), "the checksum is right");
  Check((pe.Characteristics() & 0x0001) == 0, "relocations are not stripped");
  const long relocations = pe.CountRelocations();
  Check(relocations > 0,
        "base relocations are there and intact (" + std::to_string(relocations) + ")");
  Check(pe.DirectoryRva(9) == 0 && pe.DirectorySize(9) == 0, "no TLS directory");
  Check(pe.SymbolTable() == 0 && pe.SymbolCount() == 0, "stripped (no symbol table)");
  for (const qx::image::PeSection& s : pe.Sections()) {
    const bool writable = (s.characteristics & 0x80000000u) != 0;
    const bool executable = (s.characteristics & 0x20000020u) != 0;
    Check(!(writable && executable), "section " + s.name + " is not both writable and executable");
    Check(s.name != ".tls" && s.name.rfind(".ctors", 0) != 0 && s.name.rfind(".dtors", 0) != 0 &&
              s.name.rfind(".CRT", 0) != 0,
          "no TLS or static constructors (section " + s.name + ")");
  }
  for (const std::string& s : RuntimeSections(argv[2]))
    Check(false, "no static constructors, TLS or runtime tables: " + s);
  std::vector<qx::image::PeImport> imports;
  Check(pe.Imports(imports), "imports readable: " + pe.error());
  std::map<std::string, int> perModule;
  for (const qx::image::PeImport& i : imports) {
    const auto list = allowed.find(Lower(i.module));
    Check(list != allowed.end(), "import from " + i.module + ", a module without a list");
    if (list == allowed.end()) continue;
    Check(!i.name.empty() && list->second.count(i.name) == 1,
          "import " + i.module + "!" + (i.name.empty() ? "(ordinal)" : i.name) + " is in its list");
    ++perModule[i.module];
  }
  Check(!imports.empty(), "the image imports what it calls");
  std::printf("%s: %zu bytes, %ld base relocations, %zu imports:", argv[1], pe.bytes().size(),
              relocations, imports.size());
  for (const auto& [module, count] : perModule) std::printf(" %s %d", module.c_str(), count);
  std::printf("\n");
  return failures == 0 ? 0 : 1;
}

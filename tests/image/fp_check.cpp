// fp_check OBJDUMP IMAGE MAP KERNEL_FILES: disassembles the (unstripped) kernel image and finds
// every instruction that uses the x87, MMX, SSE or AVX state. Outside the code of the vector
// kernel files (object files whose name matches the KERNEL_FILES pattern, located through the
// link map) there must be none: that code runs without a floating-point save. AVX must not
// appear anywhere: the 32-bit save does not cover the upper halves of its registers.
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

struct Range {
  uint32_t start, end;
  std::string object;
  bool kernel;
};

// The .text contributions of the map: " .text[$name]  0xADDR  0xSIZE  object" (a long section
// name puts the numbers on the next line).
std::vector<Range> ReadMap(const std::string& path, const std::regex& kernelFiles) {
  std::ifstream in(path);
  std::vector<Range> out;
  std::string line, pending;
  const std::regex full("^ \\.text\\S*\\s+0x([0-9a-fA-F]+)\\s+0x([0-9a-fA-F]+)\\s+(\\S.*)$");
  const std::regex nameOnly("^ \\.text\\S*\\s*$");
  const std::regex rest("^\\s+0x([0-9a-fA-F]+)\\s+0x([0-9a-fA-F]+)\\s+(\\S.*)$");
  std::smatch m;
  bool wrapped = false;
  while (std::getline(in, line)) {
    const bool hit =
        std::regex_match(line, m, full) || (wrapped && std::regex_match(line, m, rest));
    wrapped = std::regex_match(line, nameOnly);
    if (!hit) continue;
    const uint32_t start = uint32_t(std::stoul(m[1], nullptr, 16));
    const uint32_t size = uint32_t(std::stoul(m[2], nullptr, 16));
    if (size == 0) continue;
    const std::string object = m[3];
    out.push_back({start, start + size, object, std::regex_search(object, kernelFiles)});
  }
  return out;
}

const Range* Find(const std::vector<Range>& ranges, uint32_t address) {
  for (const Range& r : ranges)
    if (address >= r.start && address < r.end) return &r;
  return nullptr;
}

bool Avx(const std::string& mnemonic, const std::string& operands) {
  return operands.find("%ymm") != std::string::npos || operands.find("%zmm") != std::string::npos ||
         (mnemonic.size() > 1 && mnemonic[0] == 'v' && mnemonic != "verr" && mnemonic != "verw");
}

bool FloatingPoint(const std::string& mnemonic, const std::string& operands) {
  if (!mnemonic.empty() && mnemonic[0] == 'f') return true;  // x87 (and fxsave/fxrstor)
  if (operands.find("%mm") != std::string::npos || operands.find("%xmm") != std::string::npos ||
      operands.find("%st") != std::string::npos)
    return true;
  return mnemonic == "emms" || mnemonic == "ldmxcsr" || mnemonic == "stmxcsr" ||
         mnemonic == "femms" || Avx(mnemonic, operands);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: fp_check OBJDUMP IMAGE MAP KERNEL_FILES\n");
    return 2;
  }
  const std::vector<Range> ranges = ReadMap(argv[3], std::regex(argv[4]));
  if (ranges.empty()) {
    std::printf("FAIL: no code in the map %s\n", argv[3]);
    return 1;
  }
  const std::string command =
      std::string(argv[1]) + " -d --no-show-raw-insn -M att '" + argv[2] + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    std::printf("FAIL: cannot run %s\n", command.c_str());
    return 1;
  }
  const std::regex insn("^\\s*([0-9a-f]+):\\s+([a-z][a-z0-9.]*)\\s*(.*)$");
  std::smatch m;
  char buffer[1024];
  long instructions = 0, vectorInKernels = 0;
  std::map<std::string, long> outside, avx;
  std::string function;
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty() && line.back() == ':' && line.find('<') != std::string::npos) {
      function = line.substr(line.find('<'));
      continue;
    }
    if (!std::regex_match(line, m, insn)) continue;
    ++instructions;
    const std::string mnemonic = m[2], operands = m[3];
    if (!FloatingPoint(mnemonic, operands)) continue;
    const Range* r = Find(ranges, uint32_t(std::stoul(m[1], nullptr, 16)));
    if (Avx(mnemonic, operands)) ++avx[function + " " + mnemonic];
    if (r != nullptr && r->kernel) {
      ++vectorInKernels;
    } else {
      ++outside[(r ? r->object : std::string("?")) + " " + function + " " + mnemonic];
    }
  }
  if (pclose(pipe) != 0 || instructions == 0) {
    std::printf("FAIL: %s gave no disassembly\n", command.c_str());
    return 1;
  }
  for (const auto& [where, count] : outside)
    std::printf("FAIL: floating-point or vector instruction outside the kernels: %s (%ld)\n",
                where.c_str(), count);
  for (const auto& [where, count] : avx)
    std::printf("FAIL: AVX instruction: %s (%ld)\n", where.c_str(), count);
  std::printf("%ld instructions, %ld vector instructions, all in the kernel files\n", instructions,
              vectorInKernels);
  return outside.empty() && avx.empty() ? 0 : 1;
}

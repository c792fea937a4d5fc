// The checks of the Windows test programs (no GoogleTest in the cross build): each failed check
// prints "FAIL what", and Result() prints the "RESULT <passed> <failed>" line tests/wine/run.sh
// reads and gives the program's exit code.
#pragma once

#include <cstdio>
#include <string>

namespace qx::wine_test {

inline int g_passed = 0;
inline int g_failed = 0;

inline void Check(bool ok, const std::string& what) {
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
    std::printf("FAIL %s\n", what.c_str());
  }
}

inline int Result() {
  std::printf("RESULT %d %d\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}

}  // namespace qx::wine_test

#include <cstdio>

#include "common/version.hpp"

int main() {
  std::printf("%s %s\n", vq::kProgramName, vq::kVersion);
  return 0;
}

// Prints the install prefix that the program finds for itself, for install_prefix_test.cpp, which
// starts copies of it as bin/pellora-light from prefixes laid out in several ways.

#include <cstdio>

#include "pellora/core/install_prefix.hpp"

int main() {
  auto prefix = pellora::running_install_prefix();
  if (!prefix) {
    std::fprintf(stderr, "%s\n", prefix.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", prefix->c_str());
  return 0;
}

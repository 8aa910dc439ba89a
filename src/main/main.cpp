#include <cstdio>

#include "config/config.hpp"

int main() {
  std::printf("%s\n", zm::config::VERSION);
  return 0;
}

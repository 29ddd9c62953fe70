#include <cstdio>

int main() {
  std::puts("tolvenar 0.1.85");
  return 0;
}

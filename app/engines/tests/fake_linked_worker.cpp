// Prints what the private library says; it cannot start when the library is not found.
#include <cstdio>

extern "C" const char* ov_fake_private_greeting();

int main() {
  std::puts(ov_fake_private_greeting());
  return 0;
}

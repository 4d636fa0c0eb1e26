// The desktop program. Its window, tray and command layer are not built yet; until then the
// program says so and exits.
#include <cstdio>

int main() {
  std::puts("Vaultmere: the core library is built; the desktop window is not part of this build yet.");
  return 0;
}

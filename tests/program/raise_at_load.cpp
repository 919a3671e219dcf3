// Loaded ahead of the program's own libraries (LD_PRELOAD): raises the
// signal MOLTA_TEST_RAISE_AT_LOAD names while the program is still being
// loaded, before its libraries' initialisers have run and long before main.
#include <signal.h>
#include <stdlib.h>

namespace {

[[gnu::constructor]] void RaiseAtLoad() {
  if (const char* signal = getenv("MOLTA_TEST_RAISE_AT_LOAD")) raise(atoi(signal));
}

}  // namespace

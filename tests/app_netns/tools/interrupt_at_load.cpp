// Interrupts the program that loads it while it initialises, as a Ctrl-C pressed the moment a program starts,
// and leaves the programs that it starts alone.

#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace {

[[gnu::constructor]] void interrupt_the_loader() {
  ::unsetenv("LD_PRELOAD");
  ::kill(::getpid(), SIGINT);
}

}  // namespace

#pragma once
// Holding signals back: signals that end the program wait, pending and not lost, until the thread that will
// take them is ready. Threads started while they are held keep them held, so only the releasing thread ever
// takes them.

#include <cstdint>
#include <initializer_list>

namespace brindlemoor::sys {

class HeldSignals {
 public:
  // Holds `signals` back from the calling thread and every thread it starts from now on.
  explicit HeldSignals(std::initializer_list<int> signals);
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  // Lets the calling thread take them again; pending ones are delivered at once.
  void release();

 private:
  // Bit n stands for signal number n.
  std::uint64_t mask_ = 0;
};

}  // namespace brindlemoor::sys

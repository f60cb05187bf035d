#pragma once
// Holding signals back: signals that end the program wait, pending and not lost, until the thread that will
// take them is ready. Threads started while they are held keep them held, so only the releasing thread ever
// takes them.
//
// A program can hold them from its first instruction, before any library it loads initialises: name a
// function of its own with BM_AT_FIRST_INSTRUCTION in the program's main file, and let it call
// `hold_signals`. A HeldSignals made later over the same signals releases them.

#include <cstdint>
#include <initializer_list>

namespace brindlemoor::sys {

// Holds `signals` back from the calling thread and every thread it starts from now on.
void hold_signals(std::initializer_list<int> signals);

// Runs `function` (void(int argc, char** argv, char** envp)) before anything else of the program, libraries
// included.
#define BM_AT_FIRST_INSTRUCTION(function)                                                        \
  [[gnu::section(".preinit_array"), gnu::used]] constexpr void (*const bm_at_first_instruction)( \
      int, char**, char**) = function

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

// SPDX-License-Identifier: MIT
// The floor of start-up for a C++ program: nothing done, but the C++ run-time
// that the driver carries is linked in and started, since a throw and a catch
// are in the program (the unwinder, the exception allocator with its
// emergency pool, made before main, and the terminate handler). Against the
// empty C program it shows what the C++ run-time's start-up costs by itself;
// linked as the driver and the empty C program beside it are, so that only
// the run-time differs.
#include <stdexcept>

int main(int argc, char**) {
  try {
    // Never true in the benchmark, which passes no argument; the compiler
    // cannot know that.
    if (argc > 1) throw std::runtime_error("an argument");
  } catch (const std::exception&) {
    return 1;
  }
  return 0;
}

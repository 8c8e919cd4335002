// The consumer's program on the main thread and on a second one at the same
// time, each with its own context: two first uses at once, and two stacks
// that the library finds in different ways. CI runs it under valgrind's
// memcheck, helgrind and drd. Its argument adds a fault of the program's own
// that they must still report:
//   race  both threads count their runs in one unguarded counter
//   leak  a task given to the library's pool starts a thread that outlives
//         the program, and a block is dropped without being freed
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "consumer_main.inc"
#include "tavorin/prng.h"

namespace {

int runs = 0;  // guarded by nothing: the "race" fault

[[gnu::noinline]] void CountRunUnguarded() { runs = runs + 1; }

[[gnu::noinline]] void StartLingeringThread() {
  std::thread([] {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }).detach();
}

[[gnu::noinline]] void DropBlock() {
  void* volatile block = std::malloc(48);
  std::memset(block, 1, 48);
}

}  // namespace

int main(int argc, char** argv) {
  const char* fault = argc > 1 ? argv[1] : "";
  const bool race = std::strcmp(fault, "race") == 0;
  // First: a thread started after one has ended would take over its stack,
  // and memcheck would name that one's start.
  if (std::strcmp(fault, "leak") == 0) {
    tavorin::prng::ForEachChunkParallel(2, [](int i) {
      if (i == 0) StartLingeringThread();
    });
    DropBlock();
  }
  int on_thread = 1;
  std::thread second([&] {
    on_thread = ConsumerMain();
    if (race) CountRunUnguarded();
  });
  const int on_main = ConsumerMain();
  if (race) CountRunUnguarded();
  second.join();
  return on_main != 0 ? on_main : on_thread;
}

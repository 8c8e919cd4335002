// The consumer's program run twice: on the main thread, then on a thread of
// its own, whose stack the library finds another way. CI runs it under
// valgrind, which sees every write the library makes to either stack.
#include <thread>

#include "consumer_main.inc"

int main() {
  const int on_main = ConsumerMain();
  int on_thread = 1;
  std::thread([&] { on_thread = ConsumerMain(); }).join();
  return on_main != 0 ? on_main : on_thread;
}

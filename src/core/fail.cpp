#include "tavorin/fail.h"

#include <cstdlib>
#include <iostream>

namespace tavorin {

void Fail(const std::string& message) {
  std::cerr << "ERROR: " << message << std::endl;
  std::cerr.flush();
  std::exit(1);
}

void FailPlain(const char* text, bool newline) {
  std::cerr << text;
  if (newline) std::cerr << std::endl;
  std::cerr.flush();
  std::exit(1);
}

}  // namespace tavorin

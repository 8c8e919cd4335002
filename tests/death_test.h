// Death-test helpers that compare the child's whole standard error with an
// exact text, so neither a second message nor a sanitizer report slips through.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tavorin::testing {

// ExactStderr turns `text` into a POSIX extended regex that matches exactly it.
inline std::string ExactStderr(const std::string& text) {
  std::string re = "^";
  for (char c : text) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) re += '\\';
    re += c;
  }
  re += '$';
  return re;
}

}  // namespace tavorin::testing

// EXPECT_FAIL(stmt, message): stmt ends through Fail with exactly "ERROR: message\n".
#define EXPECT_FAIL(stmt, message)                                     \
  EXPECT_EXIT(stmt, ::testing::ExitedWithCode(1),                      \
              ::tavorin::testing::ExactStderr(std::string("ERROR: ") + \
                                              (message) + "\n"))

// EXPECT_PLAIN_FAIL(stmt, text): stmt writes exactly `text` (give the newline
// yourself where the routine writes one) and exits with status 1.
#define EXPECT_PLAIN_FAIL(stmt, text) \
  EXPECT_EXIT(stmt, ::testing::ExitedWithCode(1), ::tavorin::testing::ExactStderr(text))

// Death-test helpers that compare the child's whole standard error with an
// exact text, so neither a second message nor a sanitizer report slips through.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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

// A named statement that must end through Fail with `message`.
struct FailCase {
  const char* name;
  std::function<void()> trigger;
  std::string message;
};

// ExpectFailures runs each case as its own death test; the trace names it.
inline void ExpectFailures(const std::vector<FailCase>& cases);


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

inline void tavorin::testing::ExpectFailures(const std::vector<FailCase>& cases) {
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FAIL(c.trigger(), c.message);
  }
}

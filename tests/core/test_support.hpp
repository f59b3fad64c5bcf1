// Small helpers shared by the core tests.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "vek/error.hpp"

namespace vek::test {

// The message of the Panic that f throws, or "<no panic>" when it returns.
template <typename F>
std::string panic_message(F&& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.what();
  }
  return "<no panic>";
}

inline void expect_error(const Status& s, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(s.has_value()) << "expected: " << message;
  EXPECT_EQ(s.error().kind(), kind);
  EXPECT_EQ(s.error().message(), message);
}

}  // namespace vek::test

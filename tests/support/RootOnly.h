// Tests that need root (network namespaces, TAP devices) skip elsewhere with a
// clear message; under CI=true they never skip.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

inline bool CiRequiresEverything() {
  const char *ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

#define REQUIRE_ROOT()                                                                          \
  do {                                                                                          \
    if (geteuid() != 0) {                                                                       \
      if (CiRequiresEverything()) FAIL() << "this test needs root, and CI=true forbids skipping"; \
      GTEST_SKIP() << "needs root for network namespaces and TAP devices; run as root or in CI"; \
    }                                                                                           \
  } while (0)

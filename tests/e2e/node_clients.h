// The client scripts of tests/e2e/sdk run by node: a test that needs them skips where node is not
// installed, and fails where the client package it drives is missing (scripts/bootstrap test
// installs both).
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

// Skips the running test without node; fails it unless tests/e2e/sdk/node_modules/`module` is
// there, with "`what` not installed under <dir>: run scripts/bootstrap".
#define LUMA_REQUIRE_NODE_MODULE(module, what)                                                    \
  do {                                                                                            \
    const std::string nodeFound = LUMA_NODE;                                                      \
    if (nodeFound.empty() || nodeFound.ends_with("NOTFOUND"))                                     \
      GTEST_SKIP() << "node is not installed (scripts/bootstrap installs it)";                    \
    ASSERT_TRUE(std::filesystem::exists(std::string(LUMA_SDK_DIR) + "/node_modules/" + (module))) \
        << (what) << " not installed under " << LUMA_SDK_DIR << ": run scripts/bootstrap";        \
  } while (false)

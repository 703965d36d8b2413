// A check for fuzz targets: prints what failed and aborts, so libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

// The do/while makes the macro a single statement, usable after an unbraced if or for. The message
// must start with a string literal, since it is pasted onto "", and its arguments are evaluated
// just when the check fails, so costly ones are fine.
#define FUZZ_CHECK(cond, ...)                                                              \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "FUZZ_CHECK failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, "" __VA_ARGS__);                                                \
      std::fputc('\n', stderr);                                                            \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

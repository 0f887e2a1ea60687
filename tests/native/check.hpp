// The checks of the native table tests: each counts as passed or failed and
// the first failures are printed; `report` prints "N passed, M failed" and
// gives the exit status, non-zero on any failure.
#pragma once

#include <cstdio>
#include <string>

static int passed = 0, failed = 0;

static void check(bool ok, const std::string& what) {
    if (ok) {
        ++passed;
    } else if (++failed < 20) {
        std::printf("FAIL: %s\n", what.c_str());
    }
}

static int report() {
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}

#pragma once
// The check of the fuzz targets: a broken expectation ends the run like a crash, so libFuzzer
// keeps the input that broke it.
#include <cstdlib>

namespace lantern_testing {

inline void require(bool ok) {
    if (!ok)
        std::abort();
}

} // namespace lantern_testing

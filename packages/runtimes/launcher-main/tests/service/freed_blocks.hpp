#pragma once
// Catches secrets that are freed without being wiped: while a watch is on, every block that the
// watching thread hands back to `operator delete` is searched for the watched text first. The
// replaced allocation functions (freed_blocks.cpp) serve the whole test program.
#include <string>
#include <string_view>

namespace lantern_testing {

// Starts watching this thread's freed blocks for `secret`.
void watch_freed_blocks(std::string_view secret);
// Stops the watch; the number of freed blocks that still held the secret.
int stop_watching_freed_blocks();

} // namespace lantern_testing

// Counts calls of the global operator new while a test asks for it. The
// replacements live in their own source file, so no caller sees them inline.
#pragma once

#include <atomic>

namespace ctltest {
extern std::atomic<bool> g_counting;
extern std::atomic<long> g_allocations;
}  // namespace ctltest

// State that the child-side fork handlers reset.
#pragma once

#include <atomic>
#include <cstdint>

namespace orva {

// The popen registry's spin lock word: 0 free, 1 held.
extern std::atomic<uint32_t> g_popenRegistryLock;

}  // namespace orva

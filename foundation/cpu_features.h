// Whether the processor has the byte shuffles (SSSE3) that the text decoders
// use where it has them; asked of the processor once. WQ_NO_BYTE_SHUFFLES=1
// in the environment takes the paths of processors without them, so that
// the tests try those paths too.
#pragma once

#include <cstdlib>

inline bool WQ_processor_has_shuffles()
{
#if defined(__x86_64__)
    static const bool has = [] {
        const char* off = std::getenv("WQ_NO_BYTE_SHUFFLES");
        if (off && off[0] == '1' && off[1] == 0) return false;
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return has;
#else
    return false;
#endif
}

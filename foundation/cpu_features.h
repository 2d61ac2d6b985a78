// Whether the processor has the byte shuffles (SSSE3) that the text decoders
// use where it has them; asked of the processor once.
#pragma once

inline bool WQ_processor_has_shuffles()
{
#if defined(__x86_64__)
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return has;
#else
    return false;
#endif
}

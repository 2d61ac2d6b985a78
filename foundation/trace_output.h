// Seams of the trace file stage (trace_output.cpp) for tests and benchmarks:
// the clock the switch cache reads, and forgetting the cached switch.
#pragma once

#include "platform/types.h"

using trace_output_clock = DWORD (*)();

// Replaces the millisecond tick count the 3000 ms switch cache uses; null
// restores the platform's coarse tick count.
void trace_output_set_clock(trace_output_clock clock);
// Drops the cached switch state, so that the next line checks the switch.
void trace_output_forget_switch();

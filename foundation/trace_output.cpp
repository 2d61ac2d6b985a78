// The file stage of tracing: the switch, the trace lock and the trace file.
#include "foundation/trace.h"

// The switch check, the trace lock and the write to "TraceFile.wq" go here; until then lines are dropped.
void trace_output_write(std::u16string_view) {}

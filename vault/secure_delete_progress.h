// The progress callback of long operations that may be stopped: each report
// carries a percentage and the answer says whether to go on.
#pragma once

#include "platform/types.h"

class WQ_secure_delete_progress {
 public:
    // True to go on, false to stop.
    virtual bool progress(DWORD percentage) = 0;
    virtual ~WQ_secure_delete_progress() = default;
};

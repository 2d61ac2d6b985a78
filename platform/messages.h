// The system's message text for an error number or HRESULT, as
// FormatMessageW gives it from the system message table: each text ends in
// "\r\n". HRESULTs of the Win32 facility (0x8007xxxx) have the text of their
// Win32 number. No system header here.
#pragma once

#include "platform/types.h"

namespace wq::platform {

// The text for code, or null when the system has none for it.
const char16_t* system_message_text(DWORD code);

}  // namespace wq::platform

// The drive-map messages that other components of the product post when
// volumes arrive or go, and the event that answers a volume query: their
// names (session-local) and the map they carry. Shared by the key cache and
// the tools that post such messages.
#pragma once

#include <cstdint>

#include "platform/types.h"

// Message events (manual reset) carrying a drive map in their section.
constexpr const char16_t* YL_volume_change_message_name = u"{36A6DF66-140D-4ab9-A387-13B881BE61B3}";
constexpr const char16_t* YL_volume_query_message_name = u"{9A4293A9-3FE6-4876-8AAF-7A510DA969E2}";
// Set (automatic reset) once a volume query message was handled.
constexpr const char16_t* YL_volume_query_done_event_name = u"{15C6F714-88F9-4c62-9D6F-60BC8E84843A}";

// A drive map: byte i for drive letter 'A' + i. 0 reports nothing; the
// meaning of 1 and 2 depends on the message (YL_drive_map_value).
constexpr DWORD YL_drive_map_size = 26;
constexpr uint8_t YL_drive_map_nothing = 0;

// The byte that reports an arrival or a departure: a change message says 1
// for arrived and 2 for gone, a query message the other way round.
constexpr uint8_t YL_drive_map_value(bool query, bool arrived)
{
    return static_cast<uint8_t>((arrived != query) ? 1 : 2);
}

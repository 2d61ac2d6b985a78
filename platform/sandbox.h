// The platform root: one environment variable, WQ_PLATFORM_ROOT, names a
// host folder that holds everything the platform keeps for a run:
//
//   <root>/registry/HKEY_LOCAL_MACHINE.reg   the machine hive
//   <root>/registry/users/<SID>.reg          one hive per user (HKEY_USERS\<SID>)
//   <root>/dosdevices/c:, e:, ...            the drive table (links to host folders)
//   <root>/tmp/                              temporary folders
//   <root>/run/                              runtime sockets
//   <root>/objects/                          the named-object namespace
//
// Without the variable the platform uses the system's and the user's
// standard folders (/etc, $XDG_CONFIG_HOME, $XDG_RUNTIME_DIR, /dev/shm).
#pragma once

#include <string>

namespace wq::platform {

constexpr const char* sandbox_variable = "WQ_PLATFORM_ROOT";

// The host folder of the root, or "" when no sandbox is in force.
std::string sandbox_root();

}  // namespace wq::platform

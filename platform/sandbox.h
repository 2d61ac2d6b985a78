// The platform root: one environment variable, WQ_PLATFORM_ROOT, names a
// host folder that holds everything the platform keeps for a run:
//
//   <root>/registry/HKEY_LOCAL_MACHINE.reg   the machine hive
//   <root>/registry/users/<SID>.reg          one hive per user (HKEY_USERS\<SID>)
//   <root>/dosdevices/c:, e:, ...            the drive table (links to host folders)
//   <root>/tmp/                              temporary folders (<uid>/ per user, platform/temp.h)
//   <root>/run/                              runtime sockets (user and machine-wide)
//   <root>/objects/                          the named-object namespace
//
// Without the variable the platform uses the system's and the user's
// standard folders:
//
//   machine hive     /etc/wq/registry/HKEY_LOCAL_MACHINE.reg
//   user hives       $XDG_CONFIG_HOME/wq/registry/users/<SID>.reg  ($XDG_CONFIG_HOME: ~/.config)
//   drive table      $XDG_CONFIG_HOME/wq/dosdevices/
//   temporary base   $TMPDIR when absolute, else /tmp (wq-<uid>/ per user, platform/temp.h)
//   user runtime     $XDG_RUNTIME_DIR/wq/  ($XDG_CACHE_HOME/wq/run/ when it is not set;
//                    $XDG_CACHE_HOME: ~/.cache)
//   machine runtime  /run/wq/
//   named objects    /dev/shm/
//
// Relative XDG values are ignored, as the XDG base directory rules ask.
// All answers are host paths; nothing here creates a folder except
// ensure_private_folder.
// No system header here; the Linux implementation is platform/linux/sandbox_linux.cpp.
#pragma once

#include <string>

namespace wq::platform {

constexpr const char* sandbox_variable = "WQ_PLATFORM_ROOT";

// The host folder of the root, or "" when no sandbox is in force.
std::string sandbox_root();

// The folders of the layout above, for the root in force now.
std::string machine_hive_file();
std::string user_hive_folder();
std::string drive_table_folder();
std::string temp_folder();
std::string user_runtime_folder();
std::string machine_runtime_folder();
std::string objects_folder();

// The user's home folder ($HOME, else the password database's entry).
std::string home_folder();
// An XDG base folder: the variable's value when it is an absolute path,
// otherwise home_folder() + fallback ("/.config", "/.local/share", ...).
std::string xdg_folder(const char* variable, const char* fallback);

// Creates a folder and its missing parents; new ones are owner-only (0700).
// True when the folder exists afterwards.
bool ensure_private_folder(const std::string& host_folder);
// The same with the mode of new folders given (0755 for machine-wide ones).
bool ensure_folder(const std::string& host_folder, unsigned mode);

// For tools: makes the layout above below a root folder (created when
// missing) and puts it in force for this process and the processes it starts.
bool create_sandbox(const std::string& root);

}  // namespace wq::platform

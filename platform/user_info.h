// The logged-on user and user accounts as the network management functions
// report them (NetWkstaUserGetInfo level 1, NetUserGetInfo level 23), taken
// from the password database: the account name, and the full name as the
// first comma-separated part of the GECOS field. This machine is the logon
// domain and the logon server, by its host name.
// No system header here; the Linux implementation is platform/linux/user_info_linux.cpp.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace wq::platform {

// Network management results.
constexpr DWORD NERR_Success = 0;
constexpr DWORD NERR_UserNotFound = 2221;
constexpr DWORD NERR_InvalidComputer = 2351;

struct workstation_user_info {
    std::u16string user_name;
    std::u16string logon_domain;
    std::u16string other_domains;
    std::u16string logon_server;
};

struct user_account_info {
    std::u16string name;
    std::u16string full_name;
    std::u16string comment;
    DWORD flags = 0;
};

// The effective user: NERR_Success, or NERR_UserNotFound when the password
// database has no entry for the uid.
DWORD net_wksta_user_get_info(workstation_user_info& out);

// The account of that name. The server is this machine's host name, with or
// without two leading backslashes, or empty for this machine; any other
// server is NERR_InvalidComputer. An unknown name is NERR_UserNotFound.
DWORD net_user_get_info(std::u16string_view server, std::u16string_view user_name, user_account_info& out);

}  // namespace wq::platform

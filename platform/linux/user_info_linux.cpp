// The user queries from the password database (getpwuid_r, getpwnam_r) and
// the host name. Only Linux code lives here.
#include "platform/user_info.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/text.h"

namespace wq::platform {

namespace {

std::u16string host_name()
{
    // The array starts zeroed and gethostname is told of one byte less, so even a name cut off at
    // 255 bytes ends in a null before from_utf8 reads it.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return u"";
    return from_utf8(name);
}

// Looks an entry up with a buffer that grows while the call asks for more.
template <typename Lookup>
bool find_entry(Lookup lookup, passwd& entry, std::vector<char>& buffer)
{
    buffer.resize(1024);
    for (;;) {
        passwd* found = nullptr;
        const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the strings did not fit. The size doubles from 1024 up to 1048576 bytes; an
        // ERANGE at that size falls through and counts as a failed lookup.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // The calls report a missing user as error 0 with a null result, so both tests are needed.
        return error == 0 && found;
    }
}

std::u16string full_name_of(const passwd& entry)
{
    // The name is what stands before the first comma: "Test User,Room 5" gives "Test User", a null
    // field gives an empty name.
    std::string gecos = entry.pw_gecos ? entry.pw_gecos : "";
    const size_t comma = gecos.find(',');
    if (comma != std::string::npos) gecos.resize(comma);
    return from_utf8(gecos);
}

bool ascii_equal_nocase(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i] >= u'A' && a[i] <= u'Z' ? static_cast<char16_t>(a[i] + 32) : a[i];
        char16_t y = b[i] >= u'A' && b[i] <= u'Z' ? static_cast<char16_t>(b[i] + 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

}  // namespace

DWORD net_wksta_user_get_info(workstation_user_info& out)
{
    passwd entry{};
    // The strings of the entry point into this buffer, so it must outlive every read of them
    // below.
    std::vector<char> buffer;
    const uid_t uid = ::geteuid();
    if (!find_entry([&](passwd* e, char* b, size_t n, passwd** f) { return ::getpwuid_r(uid, e, b, n, f); }, entry,
                    buffer))
        return NERR_UserNotFound;
    out.user_name = from_utf8(entry.pw_name ? entry.pw_name : "");
    out.logon_domain = host_name();
    out.other_domains.clear();
    out.logon_server = out.logon_domain;
    return NERR_Success;
}

DWORD net_user_get_info(std::u16string_view server, std::u16string_view user_name, user_account_info& out)
{
    if (server.size() >= 2 && server[0] == u'\\' && server[1] == u'\\') server.remove_prefix(2);
    // An empty server, or a bare "\\", means this machine. Any other name must match the host
    // name, ignoring ASCII case only; when the host name can't be read, every named server is
    // refused.
    if (!server.empty() && !ascii_equal_nocase(server, host_name())) return NERR_InvalidComputer;
    const std::string name = to_utf8(user_name);
    if (name.empty()) return NERR_UserNotFound;
    passwd entry{};
    std::vector<char> buffer;
    if (!find_entry([&](passwd* e, char* b, size_t n, passwd** f) { return ::getpwnam_r(name.c_str(), e, b, n, f); },
                    entry, buffer))
        return NERR_UserNotFound;
    out.name = from_utf8(entry.pw_name ? entry.pw_name : "");
    out.full_name = full_name_of(entry);
    out.comment.clear();
    out.flags = 0;
    return NERR_Success;
}

}  // namespace wq::platform

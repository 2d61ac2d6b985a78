// Linux side of platform/sandbox.h. Only platform/linux may include system headers.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/sandbox.h"

namespace wq::platform {

namespace {

// Joins a name to the sandbox root, or gives an empty string when no root is set, which the folder
// functions below take as the cue to use their host location. One trailing slash is dropped, so a
// root of "/a/" gives "/a/tmp" for "tmp".
std::string below_root(const char* relative)
{
    std::string root = sandbox_root();
    if (root.empty()) return {};
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    return root + "/" + relative;
}

}  // namespace

std::string sandbox_root()
{
    // The environment is read again on every call, so the setenv in create_sandbox() shows in
    // later lookups. Unset and set to nothing both come back empty.
    const char* root = std::getenv(sandbox_variable);
    return root ? std::string(root) : std::string();
}

std::string home_folder()
{
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r also returns 0 when the user has no entry, hence the test of found. pw_dir points
    // into the local buffer, so it is copied into the returned string.
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return "/";
}

// A relative value is ignored as if unset. The fallback is appended as it stands, so it must begin
// with a slash.
std::string xdg_folder(const char* variable, const char* fallback)
{
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return value;
    std::string home = home_folder();
    // A home of "/" plus "/.config" would otherwise become "//.config".
    if (home == "/") home.clear();
    return home + fallback;
}

std::string machine_hive_file()
{
    std::string in_root = below_root("registry/HKEY_LOCAL_MACHINE.reg");
    return in_root.empty() ? std::string("/etc/wq/registry/HKEY_LOCAL_MACHINE.reg") : in_root;
}

std::string user_hive_folder()
{
    std::string in_root = below_root("registry/users");
    return in_root.empty() ? xdg_folder("XDG_CONFIG_HOME", "/.config") + "/wq/registry/users" : in_root;
}

std::string drive_table_folder()
{
    std::string in_root = below_root("dosdevices");
    return in_root.empty() ? xdg_folder("XDG_CONFIG_HOME", "/.config") + "/wq/dosdevices" : in_root;
}

std::string temp_folder()
{
    std::string in_root = below_root("tmp");
    if (!in_root.empty()) return in_root;
    const char* base = std::getenv("TMPDIR");
    std::string folder = base && base[0] == '/' ? base : "/tmp";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::string user_runtime_folder()
{
    std::string in_root = below_root("run");
    if (!in_root.empty()) return in_root;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return std::string(runtime) + "/wq";
    return xdg_folder("XDG_CACHE_HOME", "/.cache") + "/wq/run";
}

std::string machine_runtime_folder()
{
    std::string in_root = below_root("run");
    return in_root.empty() ? std::string("/run/wq") : in_root;
}

std::string objects_folder()
{
    std::string in_root = below_root("objects");
    return in_root.empty() ? std::string("/dev/shm") : in_root;
}

// Makes missing parents first by calling itself on the part before the last slash: for "/a/b/c"
// with only "/a" present it makes "/a/b", then "/a/b/c". A folder that already exists keeps its
// mode.
bool ensure_folder(const std::string& host_folder, unsigned mode)
{
    if (host_folder.empty()) return false;
    struct stat st {};
    if (::stat(host_folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    std::string::size_type slash = host_folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !ensure_folder(host_folder.substr(0, slash), mode)) return false;
    // EEXIST counts as success because another process may have made the folder since the stat.
    return ::mkdir(host_folder.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST;
}

bool ensure_private_folder(const std::string& host_folder) { return ensure_folder(host_folder, 0700); }

bool create_sandbox(const std::string& root)
{
    if (root.empty() || root.front() != '/') return false;
    for (const char* sub : {"/registry/users", "/dosdevices", "/tmp", "/run", "/objects"})
        if (!ensure_private_folder(root + sub)) return false;
    // Set last, so the variable does not point at a root whose folders could not be made.
    return ::setenv(sandbox_variable, root.c_str(), 1) == 0;
}

}  // namespace wq::platform

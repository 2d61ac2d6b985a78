// Linux side of platform/modules.h on dlopen/dlsym/dladdr. A module handle is
// the dynamic linker's own handle (its link map), so module_of_address and
// load_library answer the same handle for one module. Only platform/linux
// may include system headers.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/drives.h"
#include "platform/error.h"
#include "platform/linux/host_path.h"
#include "platform/linux/sys_calls.h"
#include "platform/modules.h"
#include "platform/text.h"

namespace wq::platform {

namespace {

thread_local std::string module_error;

bool ends_with_ignoring_case(std::u16string_view s, std::u16string_view suffix)
{
    if (s.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        char16_t a = s[s.size() - suffix.size() + i], b = suffix[i];
        if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
        if (a != b) return false;
    }
    return true;
}

// "x.dll" is x.so; "x" takes ".so"; "x." is x; other extensions stay.
std::u16string module_name(std::u16string_view path)
{
    std::u16string name(path);
    std::u16string::size_type slash = name.find_last_of(u"\\/");
    std::u16string::size_type start = slash == std::u16string::npos ? 0 : slash + 1;
    if (ends_with_ignoring_case(name, u".dll")) {
        name.replace(name.size() - 4, 4, u".so");
    } else if (!name.empty() && name.back() == u'.') {
        name.pop_back();
    } else if (name.find(u'.', start) == std::u16string::npos) {
        name.append(u".so");
    }
    return name;
}

bool has_folder(std::u16string_view name) { return name.find_first_of(u"\\/:") != std::u16string_view::npos; }

void remember_error()
{
    const char* text = ::dlerror();
    module_error = text ? text : "the module could not be loaded";
}

// The handle as one of the loaded modules' link maps; null when it is none.
link_map* known_module(module_handle module)
{
    void* self = ::dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD);
    link_map* map = nullptr;
    if (!self || ::dlinfo(self, RTLD_DI_LINKMAP, &map) != 0) map = nullptr;
    if (self) ::dlclose(self);
    while (map && map->l_prev) map = map->l_prev;
    for (; map; map = map->l_next)
        if (map == module) return map;
    return nullptr;
}

bool program_file(std::string& host)
{
    char buffer[PATH_MAX];
    long n = syscalls().readlinkat(AT_FDCWD, "/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return false;
    host.assign(buffer, static_cast<size_t>(n));
    return true;
}

std::string folder_of(const std::string& file)
{
    std::string::size_type slash = file.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string() : file.substr(0, slash);
}

std::vector<std::string> search_folders()
{
    std::vector<std::string> folders;
    std::string program;
    if (program_file(program) && !folder_of(program).empty()) folders.push_back(folder_of(program));
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&search_folders), &info) != 0 && info.dli_fname) {
        std::string own = folder_of(info.dli_fname);
        if (!own.empty() && (folders.empty() || folders.front() != own)) folders.push_back(own);
    }
    return folders;
}

}  // namespace

std::u16string module_file_path(std::u16string_view logical_path) { return module_name(logical_path); }

module_handle load_library(std::u16string_view logical_path)
{
    if (logical_path.empty()) {
        set_last_error(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::u16string name = module_name(logical_path);
    std::string host;
    if (has_folder(name)) {
        resolved_path resolved;
        if (!resolve(name, max_long_path, resolved)) {
            module_error = "the module path cannot be mapped";
            set_last_error(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        // The module must lie below its drive; the check opens it as the loader will.
        int fd = open_resolved(resolved, O_PATH, 0);
        struct stat st {};
        if (fd >= 0 && (syscalls().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            // Only a regular file is loaded: a FIFO would hang the loader's open.
            syscalls().close(fd);
            module_error = "the module path names no regular file";
            set_last_error(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        if (fd < 0) {
            module_error = "the module file cannot be opened below its drive";
            DWORD error = open_error(resolved, errno);
            set_last_error(error == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        syscalls().close(fd);
        host = resolved.host();
    } else {
        // The program's folder first, then the platform library's (where the
        // project's modules lie beside each other), then the linker's search.
        std::string file = to_utf8(name);
        for (const std::string& folder : search_folders()) {
            std::string candidate = folder + "/" + file;
            if (::access(candidate.c_str(), F_OK) == 0) {
                host = candidate;
                break;
            }
        }
        if (host.empty()) host = file;
    }
    void* module = syscalls().dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        remember_error();
        set_last_error(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    set_last_error(ERROR_SUCCESS);
    return module;
}

bool free_library(module_handle module)
{
    if (!module || !known_module(module)) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    if (syscalls().dlclose(module) != 0) {
        remember_error();
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

module_handle get_module_handle(const char16_t* name)
{
    std::string host;
    if (name) {
        std::u16string mapped = module_name(name);
        if (has_folder(mapped)) {
            if (!to_host_path(mapped, host)) {
                set_last_error(ERROR_MOD_NOT_FOUND);
                return nullptr;
            }
        } else {
            host = to_utf8(mapped);
        }
    }
    void* module = syscalls().dlopen(name ? host.c_str() : nullptr, RTLD_NOW | RTLD_NOLOAD);
    if (!module) {
        remember_error();
        set_last_error(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    syscalls().dlclose(module);  // a lookup counts no use; the module stays loaded
    return module;
}

void* get_proc_address(module_handle module, const char* symbol)
{
    link_map* map = module && symbol ? known_module(module) : nullptr;
    if (!map) {
        set_last_error(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The linker looks symbols up only through a handle that dlopen gave: a
    // module loaded as a dependency has no search list of its own until it
    // is opened, and its bare link map (module_of_address) crashes dlsym. So
    // the module is opened for the lookup without loading anything, by its
    // file (the program by none), and the use is given back after it.
    const bool program = !map->l_name || !map->l_name[0];
    void* opened = syscalls().dlopen(program ? nullptr : map->l_name, RTLD_NOW | RTLD_NOLOAD);
    if (opened != module) {
        if (opened) syscalls().dlclose(opened);
        remember_error();
        set_last_error(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ::dlerror();
    void* address = syscalls().dlsym(opened, symbol);
    if (!address) remember_error();
    syscalls().dlclose(opened);
    if (!address) {
        set_last_error(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return address;
}

std::u16string module_file_name(module_handle module)
{
    std::string host;
    if (!module) {
        if (!program_file(host)) {
            set_last_error(ERROR_MOD_NOT_FOUND);
            return {};
        }
    } else {
        link_map* map = known_module(module);
        if (!map) {
            set_last_error(ERROR_MOD_NOT_FOUND);
            return {};
        }
        if (map->l_name && map->l_name[0]) {
            host = map->l_name;
        } else if (!program_file(host)) {  // the program's own map has no name
            set_last_error(ERROR_MOD_NOT_FOUND);
            return {};
        }
    }
    std::u16string logical;
    if (!host_to_logical(host, logical)) return {};
    set_last_error(ERROR_SUCCESS);
    return logical;
}

DWORD get_module_file_name(module_handle module, char16_t* buffer, DWORD size)
{
    std::u16string name = module_file_name(module);
    if (name.empty()) return 0;
    if (!buffer || size == 0) {
        set_last_error(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (name.size() >= size) {
        name.copy(buffer, size - 1);
        buffer[size - 1] = u'\0';
        set_last_error(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    name.copy(buffer, name.size());
    buffer[name.size()] = u'\0';
    set_last_error(ERROR_SUCCESS);
    return static_cast<DWORD>(name.size());
}

module_handle module_of_address(const void* address)
{
    Dl_info info{};
    link_map* map = nullptr;
    if (!address || ::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || !map) {
        set_last_error(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return map;
}

std::string last_module_error() { return module_error; }

}  // namespace wq::platform

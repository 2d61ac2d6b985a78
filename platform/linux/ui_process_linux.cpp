// The on-screen keyboard's process (CreateProcessW, TerminateProcess) and the
// activation context calls, which succeed without effect (platform/ui.h).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/drives.h"
#include "platform/error.h"
#include "platform/linux/kernel_object.h"
#include "platform/text.h"
#include "platform/ui.h"

// Starts a program with posix_spawn and hands back two kernel-object handles: one owns the child's
// pid, the other only fills the thread slot. CreateProcessW translates the path, builds the
// child's environment and registers both objects; TerminateProcess looks the first one up again,
// kills the child and collects it. The activation context functions at the end share nothing with
// this but one constant handle value.
extern char** environ;

namespace wq::platform {

namespace {

// A started program. Closing its handle leaves it running; the kernel reaps
// it once TerminateProcess collected it or it ended and was waited for.
class process_object : public detail::kernel_object {
 public:
    explicit process_object(pid_t pid) : pid_(pid) {}
    ~process_object() override
    {
        // After terminate() the pid is collected and the kernel may give its number to another
        // process, so no wait is done then. Otherwise WNOHANG collects a child that has ended and
        // returns at once for one still running.
        if (!reaped_) {
            int status = 0;
            ::waitpid(pid_, &status, WNOHANG);
        }
    }
    bool waitable() const override { return false; }
    detail::take_result try_take(bool) override { return detail::take_result::busy; }
    bool prepare_sleep(uint32_t*&, uint32_t&) override { return false; }
    bool wakes_one() const override { return false; }

    // Kills the child and blocks until it is collected. This works once: a second call returns
    // false, which TerminateProcess reports as ERROR_ACCESS_DENIED.
    bool terminate()
    {
        if (reaped_) return false;
        // ESRCH means there is no such process left to signal, so it goes on to the wait instead
        // of failing.
        if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return false;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return true;
    }

 private:
    pid_t pid_;
    // Once true, pid_ must not be signalled or waited for again.
    bool reaped_ = false;
};

// A thread handle that stands for the program's first thread; nothing to do.
class thread_object : public detail::kernel_object {
 public:
    bool waitable() const override { return false; }
    detail::take_result try_take(bool) override { return detail::take_result::busy; }
    bool prepare_sleep(uint32_t*&, uint32_t&) override { return false; }
    bool wakes_one() const override { return false; }
};

}  // namespace

BOOL CreateProcessW(const char16_t* application, char16_t*, const void*, const void*, BOOL, DWORD, const void*,
                    const char16_t*, STARTUPINFOW* startup, PROCESS_INFORMATION* information)
{
    // Cleared before the checks, so a call that fails leaves null handles and zero ids.
    if (information) *information = PROCESS_INFORMATION{};
    if (!application || !information) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string host;
    if (!logical_to_host(application, host)) return 0;
    if (::access(host.c_str(), X_OK) != 0) {
        set_last_error_from_errno(errno);
        return 0;
    }
    std::vector<std::string> env_text;
    // An inherited WQ_DESKTOP is left out, so the child sees only the one added below.
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "WQ_DESKTOP=", 11) != 0) env_text.emplace_back(*e);
    std::u16string desktop = startup && startup->lpDesktop ? std::u16string(startup->lpDesktop) : u"Default";
    env_text.push_back("WQ_DESKTOP=" + to_utf8(desktop));
    std::vector<char*> envp;
    // These pointers lead into the strings of env_text, so they are taken after its last
    // push_back; growth of the vector could move the strings.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{host.data(), nullptr};
    pid_t pid = 0;
    int err = ::posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv.data(), envp.data());
    // posix_spawn returns the error number itself, so errno is not consulted here.
    if (err != 0) {
        set_last_error_from_errno(err);
        return 0;
    }
    HANDLE process = detail::insert_handle(std::make_shared<process_object>(pid));
    HANDLE thread = detail::insert_handle(std::make_shared<thread_object>());
    // The child already runs at this point, so a failed insert must kill and collect it: through
    // its object if that got a handle, else by the bare pid.
    if (!process || !thread) {
        if (process) {
            std::static_pointer_cast<process_object>(detail::remove_handle(process))->terminate();
        } else {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (thread) detail::remove_handle(thread);
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    information->hProcess = process;
    information->hThread = thread;
    information->dwProcessId = static_cast<DWORD>(pid);
    // On Linux the first thread's id equals the process id.
    information->dwThreadId = static_cast<DWORD>(pid);
    return 1;
}

BOOL TerminateProcess(HANDLE process, UINT)
{
    // The cast turns away handles of another kind, such as the thread handle from CreateProcessW.
    auto object = std::dynamic_pointer_cast<process_object>(detail::lookup_handle(process));
    if (!object) {
        set_last_error(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (!object->terminate()) {
        set_last_error(ERROR_ACCESS_DENIED);
        return 0;
    }
    return 1;
}

module_handle GetModuleHandleA(const char* name)
{
    if (name) {
        std::string n(name);
        for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // An object of this library, not a function, whose address could be
        // the program's stub for it.
        static const char marker = 0;
        if (n == "kernel32" || n == "kernel32.dll") return module_of_address(&marker);
    }
    return get_module_handle(name ? from_utf8(name).c_str() : nullptr);
}

}  // namespace wq::platform

namespace {
// The one activation context there is: a valid, non-null handle value that
// stands for "no manifest needed".
HANDLE const the_context = reinterpret_cast<HANDLE>(uintptr_t{0xAC70});
}

extern "C" HANDLE CreateActCtxW(const wq::platform::ACTCTXW* context)
{
    if (!context || context->cbSize != sizeof(wq::platform::ACTCTXW)) {
        wq::platform::set_last_error(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return the_context;
}

extern "C" BOOL ActivateActCtx(HANDLE context, wq::platform::ULONG_PTR* cookie)
{
    // The cookie is 1 for the_context and 0 for another handle; the return value depends only on
    // whether a cookie pointer was given.
    if (cookie) *cookie = context == the_context ? 1 : 0;
    return cookie ? 1 : 0;
}

extern "C" BOOL DeactivateActCtx(DWORD, wq::platform::ULONG_PTR) { return 1; }

extern "C" void ReleaseActCtx(HANDLE) {}

extern "C" BOOL GetCurrentActCtx(HANDLE* context)
{
    if (!context) {
        wq::platform::set_last_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    *context = nullptr;
    return 1;
}

// Linux side of platform/child_process.h: posix_spawn with socket pairs for
// the child's standard input and output (so that writing to a child that has
// gone raises no SIGPIPE), fork and setsid for daemons, getrandom.
// Only platform/linux may include system headers.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/error.h"

// Starts and controls child processes, turns the current process into a daemon, and handles pid
// files and random bytes. A started child talks to its parent over two socket pairs: write feeds
// its input, read_line collects its output through a buffer, and wait reaps it and keeps its
// status for later calls. A daemon calls daemonize first and daemon_ready once it is up; a pipe
// between the two carries that news to the starter, which turns it into its exit code. System
// calls interrupted by a signal are repeated where they can block.
extern char** environ;

namespace wq::platform {

namespace {

void close_quietly(int& fd)
{
    if (fd >= 0) ::close(fd);  // close is never retried: the descriptor is gone either way
    // The -1 marks the descriptor as closed, so a second call does nothing and cannot hit a reused
    // number.
    fd = -1;
}

std::string variable_name(const std::string& entry)
{
    // An entry without '=' yields the whole text, since substr accepts npos as a length.
    return entry.substr(0, entry.find('='));
}

// The write end of the readiness pipe of a detached daemon, -1 otherwise.
int ready_fd = -1;

}  // namespace

// Owns the parent's ends of both sockets. Once reaped is set, pid may belong to another process
// and must not be signalled.
struct child_process::impl {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string buffered;
    bool reaped = false;
    int status = -1;

    ~impl()
    {
        close_quietly(input);
        close_quietly(output);
    }
};

child_process::child_process(std::unique_ptr<impl> state) : impl_(std::move(state)) {}

std::unique_ptr<child_process> child_process::start(const std::string& program,
                                                    const std::vector<std::string>& arguments,
                                                    const std::vector<std::string>& environment)
{
    int input_pair[2] = {-1, -1};
    int output_pair[2] = {-1, -1};
    // SOCK_CLOEXEC keeps these descriptors out of other programs started meanwhile; an inherited
    // copy would hold the connection open and hide its end.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input_pair) != 0) {
        set_last_error_from_errno(errno);
        return nullptr;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, output_pair) != 0) {
        set_last_error_from_errno(errno);
        close_quietly(input_pair[0]);
        close_quietly(input_pair[1]);
        return nullptr;
    }
    // The child's ends: input_pair[1] becomes its standard input, output_pair[1] its output.
    ::shutdown(input_pair[1], SHUT_WR);
    ::shutdown(output_pair[1], SHUT_RD);

    std::vector<std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        bool replaced = false;
        // An added variable displaces the inherited one of the same name: with "LANG=C" added, an
        // inherited "LANG=de_DE" is dropped, so the child sees a single LANG.
        for (const std::string& added : environment)
            if (variable_name(added) == variable_name(text)) replaced = true;
        if (!replaced) variables.push_back(text);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());

    // argv and envp only point into program, arguments and variables, so none of these may change
    // until posix_spawn returns.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves close-on-exec off on the new descriptor, so 0 and 1 survive into the program
    // while the originals close.
    posix_spawn_file_actions_adddup2(&actions, input_pair[1], 0);
    posix_spawn_file_actions_adddup2(&actions, output_pair[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with default signal dispositions and an empty mask,
    // whatever this process has blocked or ignored.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // posix_spawn returns the error number itself rather than setting errno, and it does not
    // search PATH for the program.
    const int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop its copies of the child's ends, or read_line would never see the end of
    // the output after the child exits.
    close_quietly(input_pair[1]);
    close_quietly(output_pair[1]);
    if (failed != 0) {
        set_last_error_from_errno(failed);
        close_quietly(input_pair[0]);
        close_quietly(output_pair[0]);
        return nullptr;
    }
    auto state = std::make_unique<impl>();
    state->pid = pid;
    state->input = input_pair[0];
    state->output = output_pair[0];
    return std::unique_ptr<child_process>(new child_process(std::move(state)));
}

child_process::~child_process()
{
    // SIGKILL cannot be caught or ignored, so the wait that follows does not depend on the child's
    // cooperation.
    if (!impl_->reaped) {
        ::kill(impl_->pid, SIGKILL);
        wait();
    }
}

DWORD child_process::pid() const { return static_cast<DWORD>(impl_->pid); }

bool child_process::read_line(std::string& line)
{
    for (;;) {
        // Buffered text is served before reading again, because one read may bring several lines.
        // "a\r\nb" gives "a" now and keeps "b" for the next call.
        const size_t end = impl_->buffered.find('\n');
        if (end != std::string::npos) {
            line = impl_->buffered.substr(0, end);
            impl_->buffered.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        if (impl_->output < 0) break;
        char chunk[512];
        const ssize_t got = ::read(impl_->output, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // End of output and a read error are treated alike: the socket is closed, and what is left
        // in the buffer is still handed out below.
        if (got <= 0) {
            close_quietly(impl_->output);
            break;
        }
        impl_->buffered.append(chunk, static_cast<size_t>(got));
    }
    if (impl_->buffered.empty()) return false;
    line.swap(impl_->buffered);
    // The swap has put the caller's old text into the buffer, where it would pass for output.
    impl_->buffered.clear();
    return true;
}

bool child_process::write(std::string_view text)
{
    while (!text.empty()) {
        if (impl_->input < 0) return false;
        // send may take only part of the text, so the loop goes on with the rest. It blocks while
        // the socket is full, for instance when the child has stopped reading.
        const ssize_t sent = ::send(impl_->input, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            set_last_error_from_errno(errno);
            return false;
        }
        text.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

void child_process::close_input() { close_quietly(impl_->input); }

// Only sends the signal; wait is still needed to reap the child.
bool child_process::terminate() { return !impl_->reaped && ::kill(impl_->pid, SIGTERM) == 0; }

bool child_process::kill() { return !impl_->reaped && ::kill(impl_->pid, SIGKILL) == 0; }

// Does not close the input, so a child that reads to the end of its input needs close_input first,
// or this blocks. An exit code is returned as it is, and death by signal adds 128: SIGKILL, 9,
// gives 137. If waitpid fails the result is -1, and the child still counts as reaped.
int child_process::wait()
{
    if (impl_->reaped) return impl_->status;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(impl_->pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    impl_->reaped = true;
    if (done < 0)
        impl_->status = -1;
    else if (WIFEXITED(status))
        impl_->status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        impl_->status = 128 + WTERMSIG(status);
    return impl_->status;
}

bool terminate_process(DWORD pid)
{
    return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

bool process_exists(DWORD pid)
{
    // EPERM means the process is there but may not be signalled by us. Signal 0 checks without
    // sending anything.
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// On success only the new process returns from here; the starter leaves through _exit. Call it
// before starting threads, since fork carries over just the calling one.
bool daemonize()
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        set_last_error_from_errno(errno);
        ::close(ready[0]);
        ::close(ready[1]);
        return false;
    }
    if (pid > 0) {
        // The starter: wait for the report, then leave without running anything else.
        ::close(ready[1]);
        char byte = 0;
        ssize_t got;
        do {
            // One byte means ready and gives exit code 0. If the daemon ends before reporting, its
            // end of the pipe closes, read returns 0 and the exit code is 1.
            got = ::read(ready[0], &byte, 1);
        } while (got < 0 && errno == EINTR);
        ::_exit(got == 1 ? 0 : 1);
    }
    ::close(ready[0]);
    ready_fd = ready[1];
    ::setsid();
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        // If a standard descriptor was closed before, open may have returned 0, 1 or 2, which must
        // stay open.
        if (null_fd > 2) ::close(null_fd);
    }
    return true;
}

void daemon_ready()
{
    // Does nothing in a process that was not detached, or on a second call.
    if (ready_fd < 0) return;
    const char byte = 1;
    ssize_t sent;
    do {
        sent = ::write(ready_fd, &byte, 1);
    } while (sent < 0 && errno == EINTR);
    close_quietly(ready_fd);
    // From here on nobody waits for its reports: let go of the starter's
    // standard error, so that whoever reads it sees its end.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, 2);
        if (null_fd > 2) ::close(null_fd);
    }
}

bool write_pid_file(const std::string& host_path)
{
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps a FIFO
    // without a reader from blocking the open.
    const int fd = ::open(host_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    struct stat st {};
    // Checks the opened descriptor, not the path, so the answer holds for the very file written
    // below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        set_last_error(ERROR_ACCESS_DENIED);
        return false;
    }
    // A daemon must call this after daemonize, as fork changes the pid.
    const std::string text = std::to_string(::getpid()) + "\n";
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            set_last_error_from_errno(errno);
            ::close(fd);
            return false;
        }
        written += static_cast<size_t>(n);
    }
    // close can report a write error that came late, so its result counts.
    return ::close(fd) == 0;
}

bool read_pid_file(const std::string& host_path, DWORD& pid)
{
    const int fd = ::open(host_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        set_last_error(ERROR_ACCESS_DENIED);
        return false;
    }
    char text[32] = {};
    ssize_t got;
    do {
        got = ::read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return false;
    uint64_t value = 0;
    ssize_t i = 0;
    // Stops at the first non-digit, so "1234\n" gives 1234. It also stops once the value reaches
    // 0xffffffff, long before 64 bits could overflow.
    for (; i < got && text[i] >= '0' && text[i] <= '9' && value < 0xffffffffu; ++i)
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // Rejects text without leading digits, zero, and values that do not fit a signed 32-bit pid;
    // the caller's pid is then left untouched.
    if (i == 0 || value == 0 || value > 0x7fffffff) return false;
    pid = static_cast<DWORD>(value);
    return true;
}

bool remove_host_file(const std::string& host_path)
{
    if (::unlink(host_path.c_str()) == 0) return true;
    set_last_error_from_errno(errno);
    return false;
}

bool host_file_exists(const std::string& host_path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return ::lstat(host_path.c_str(), &st) == 0;
}

bool os_random_bytes(void* buffer, size_t count)
{
    auto* out = static_cast<unsigned char*>(buffer);
    while (count > 0) {
        // With flags 0 this waits until the kernel's generator is seeded. Large requests may be
        // filled in part, hence the loop.
        const ssize_t got = ::getrandom(out, count, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            set_last_error_from_errno(errno);
            return false;
        }
        out += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace wq::platform

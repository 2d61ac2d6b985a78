// Child processes for the programs that start others (the core stand-in's
// users, tests of daemons and of several processes): start a program with
// arguments and extra environment variables, talk to it over its standard
// input and output, signal it and collect its exit status. Also the daemon
// side: detaching into the background with a readiness report to the
// starter, and pid files.
// No system header here; the Linux implementation is
// platform/linux/child_process_linux.cpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace wq::platform {

class child_process {
 public:
    // Starts program (a host path) with arguments (argv[1..]); the child
    // inherits the environment with the given "NAME=value" entries added or
    // replaced, its standard input and output are pipes to this object, its
    // standard error is this process's. Null on failure, last error set.
    static std::unique_ptr<child_process> start(const std::string& program,
                                                const std::vector<std::string>& arguments,
                                                const std::vector<std::string>& environment = {});

    // Kills (SIGKILL) and reaps a child that is still running.
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    DWORD pid() const;

    // One line of the child's standard output without its line end; false
    // at the end of the output (the child closed it or exited).
    bool read_line(std::string& line);
    // Writes to the child's standard input; false when it is closed.
    bool write(std::string_view text);
    void close_input();

    // SIGTERM and SIGKILL.
    bool terminate();
    bool kill();

    // Waits for the child to end: its exit code, or 128 + the signal that
    // ended it. Later calls answer the same.
    int wait();

    struct impl;

 private:
    explicit child_process(std::unique_ptr<impl> state);
    std::unique_ptr<impl> impl_;
};

// Sends SIGTERM to a process (one named in a pid file, for instance).
bool terminate_process(DWORD pid);
// Whether a process with that id exists.
bool process_exists(DWORD pid);

// Detaches the calling process into the background: it forks; the original
// process waits until the detached one calls daemon_ready (and then exits
// with 0) or ends without calling it (and then exits with 1). Returns only
// in the detached process, which leads a new session with standard input and
// output on /dev/null; standard error stays, for its failure reports. False
// (in the original process) when the fork fails. Call it before any thread
// is started.
bool daemonize();
// Tells the waiting starter that the daemon is serving and puts standard
// error on /dev/null too; nothing when the process was not detached.
void daemon_ready();

// Writes the process id and a line end to a pid file (a host path; never
// through a link; owner-writable, readable by all). False on failure.
bool write_pid_file(const std::string& host_path);
// Reads a pid file; false when it is missing or holds no process id.
bool read_pid_file(const std::string& host_path, DWORD& pid);
// Removes a host file that is not a folder; false when it could not be removed.
bool remove_host_file(const std::string& host_path);
// Whether a host path names anything (links are not followed).
bool host_file_exists(const std::string& host_path);

// Fills buffer with bytes from the operating system's random generator
// (blocking only until it is seeded). False when it cannot be read.
bool os_random_bytes(void* buffer, size_t count);

}  // namespace wq::platform

// wq_sync_helper: runs steps against named objects, one after the other, and
// reports each on standard output, so tests can drive a second process.
//
//   lock NAME            open the mutex and wait for it    -> "lock NAME <wait result>"
//   own NAME             create it owned (waiting when it exists) -> "own NAME <wait result>"
//   unlock NAME          release it                        -> "unlock NAME <0|1>"
//   set NAME             open the event (auto reset) and set it -> "set NAME"
//   wait NAME MS         open the event (automatic when new) and wait -> "wait NAME <wait result>"
//   write NAME SIZE OFFSET HEX   write bytes into a section      -> "write NAME"
//   read NAME SIZE OFFSET COUNT  read bytes of a section         -> "read NAME <hex>"
//   try NAME             open the mutex and try it once, releasing it when taken -> "try NAME <wait result>"
//   send NAME HEX        send the bytes through the 26-byte local message event NAME -> "send NAME <0|1>"
//   take NAME MS         wait for that message event, then take its 26 bytes -> "take NAME <0|1> <hex>"
//   trace TEXT COUNT     write TEXT and a line feed as COUNT trace lines       -> "trace"
//   pause                say "paused" and wait for a line or the end of input
//   die                  end at once, releasing nothing
//   die-at-wake          from now on, end at once when the process is about
//                        to wake a thread sleeping on a futex (a process
//                        killed between a release and its wake-up)
// Handles stay open until the program ends; at the end it exits normally,
// which abandons any mutex it still owns.
#include <dlfcn.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "foundation/trace.h"
#include "foundation/wq_sync.h"
#include "platform/error.h"
#include "platform/sync.h"
#include "platform/text.h"

using namespace wq::platform;

namespace {

std::atomic<bool> die_at_wake{false};

}  // namespace

// The platform library's system calls come through here once the helper is
// linked with it, so that "die-at-wake" can end the process at the very
// point where a wake-up would be made.
extern "C" long syscall(long number, ...)
{
    // Five arguments travel in registers and are always there to read; only
    // the futex call passes a sixth.
    va_list list;
    va_start(list, number);
    long a[6] = {};
    for (int i = 0; i < 5; ++i) a[i] = va_arg(list, long);
    if (number == SYS_futex) a[5] = va_arg(list, long);
    va_end(list);
    if (number == SYS_futex && (a[1] & FUTEX_CMD_MASK) == FUTEX_WAKE && die_at_wake.load())
        ::kill(::getpid(), SIGKILL);
    using real_syscall = long (*)(long, ...);
    static const auto real = reinterpret_cast<real_syscall>(::dlsym(RTLD_NEXT, "syscall"));
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

namespace {

std::map<std::string, HANDLE> handles;

std::u16string wide(const std::string& text) { return from_utf8(text); }

HANDLE mutex_named(const std::string& name)
{
    auto found = handles.find("m:" + name);
    if (found != handles.end()) return found->second;
    HANDLE h = create_mutex(wide(name), false);
    handles["m:" + name] = h;
    return h;
}

HANDLE event_named(const std::string& name)
{
    auto found = handles.find("e:" + name);
    if (found != handles.end()) return found->second;
    HANDLE h = create_event(wide(name), false, false);
    handles["e:" + name] = h;
    return h;
}

HANDLE section_named(const std::string& name, DWORD size)
{
    auto found = handles.find("s:" + name);
    if (found != handles.end()) return found->second;
    HANDLE h = create_file_mapping(wide(name), size);
    handles["s:" + name] = h;
    return h;
}

std::string hex_of(const unsigned char* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

std::vector<unsigned char> bytes_of(const std::string& hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t at = 0;
    auto next = [&]() -> std::string {
        if (at >= args.size()) {
            std::cerr << "wq_sync_helper: missing argument\n";
            std::exit(2);
        }
        return args[at++];
    };
    while (at < args.size()) {
        std::string step = next();
        if (step == "lock") {
            std::string name = next();
            HANDLE h = mutex_named(name);
            std::cout << "lock " << name << " " << (h ? wait_for_single_object(h, INFINITE) : WAIT_FAILED) << std::endl;
        } else if (step == "own") {
            std::string name = next();
            HANDLE h = create_mutex(wide(name), true);
            DWORD result = h ? WAIT_OBJECT_0 : WAIT_FAILED;
            if (h && get_last_error() == ERROR_ALREADY_EXISTS) result = wait_for_single_object(h, INFINITE);
            handles["m:" + name] = h;
            std::cout << "own " << name << " " << result << std::endl;
        } else if (step == "unlock") {
            std::string name = next();
            std::cout << "unlock " << name << " " << (release_mutex(mutex_named(name)) ? 1 : 0) << std::endl;
        } else if (step == "set") {
            std::string name = next();
            set_event(event_named(name));
            std::cout << "set " << name << std::endl;
        } else if (step == "wait") {
            std::string name = next();
            DWORD timeout = static_cast<DWORD>(std::stoul(next()));
            HANDLE h = event_named(name);
            std::cout << "wait " << name << " " << (h ? wait_for_single_object(h, timeout) : WAIT_FAILED) << std::endl;
        } else if (step == "write" || step == "read") {
            std::string name = next();
            DWORD size = static_cast<DWORD>(std::stoul(next()));
            size_t offset = std::stoul(next());
            std::string last = next();
            HANDLE h = section_named(name, size);
            DWORD real = 0;
            auto* view = static_cast<unsigned char*>(h ? map_view_of_file(h, &real) : nullptr);
            if (step == "write") {
                std::vector<unsigned char> bytes = bytes_of(last);
                if (view && offset + bytes.size() <= real)
                    for (size_t i = 0; i < bytes.size(); ++i) view[offset + i] = bytes[i];
                std::cout << "write " << name << std::endl;
            } else {
                size_t count = std::stoul(last);
                std::cout << "read " << name << " "
                          << (view && offset + count <= real ? hex_of(view + offset, count) : std::string("-"))
                          << std::endl;
            }
            if (view) unmap_view_of_file(view);
        } else if (step == "try") {
            std::string name = next();
            HANDLE h = mutex_named(name);
            DWORD result = h ? wait_for_single_object(h, 0) : WAIT_FAILED;
            if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0) release_mutex(h);
            std::cout << "try " << name << " " << result << std::endl;
        } else if (step == "send") {
            std::string name = next();
            std::vector<unsigned char> bytes = bytes_of(next());
            WQ_message_event message(wide(name).c_str(), 26, false, true);
            bool sent = message.send(bytes.data(), 0, static_cast<DWORD>(bytes.size()));
            std::cout << "send " << name << " " << (sent ? 1 : 0) << std::endl;
        } else if (step == "take") {
            std::string name = next();
            DWORD timeout = static_cast<DWORD>(std::stoul(next()));
            WQ_message_event message(wide(name).c_str(), 26, false, true);
            unsigned char map[26] = {};
            const unsigned char zeros[26] = {};
            bool taken = message.wait(timeout) && message.take(map, zeros, sizeof map, 0, WQ_message_event::whole_section);
            std::cout << "take " << name << " " << (taken ? 1 : 0) << " " << hex_of(map, sizeof map) << std::endl;
        } else if (step == "trace") {
            std::u16string text = wide(next()) + u"\n";
            int count = std::stoi(next());
            for (int i = 0; i < count; ++i) write_trace_line(text);
            std::cout << "trace" << std::endl;
        } else if (step == "pause") {
            std::cout << "paused" << std::endl;
            std::string line;
            std::getline(std::cin, line);
        } else if (step == "die") {
            std::_Exit(9);
        } else if (step == "die-at-wake") {
            die_at_wake.store(true);
        } else {
            std::cerr << "wq_sync_helper: unknown step " << step << "\n";
            return 2;
        }
    }
    return 0;
}

// The prompt program of the end-to-end tests: what the password key store
// does around the dialog (optionally on the private desktop, up to three
// attempts, checking each password), followed by a search of its own
// memory for the password. It reports on standard output, a line a step:
//   desktop entered | desktop not entered
//   attempt <n> <result> (accepted|wrong|cancelled)
//   accepted | refused
//   memory clean | memory holds the password (utf16|utf8)
// Options: --drive <letter> (the store lies on that removable drive),
// --password-hex <hex> (the right password as UTF-8, each byte xor 0x5A, so
// the command line never holds it), --desktop, --no-resources, --tablet,
// --keyboard <host program> (put at the keyboard program's place), --scan,
// --terminal-fd <fd> (an inherited terminal becomes the controlling one), --keep-a-copy (leaves a copy of the password behind, for the search to find).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/trace.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "tests/ui/ui_fixture.h"
#include "ui/yl_credential_dialog.h"
#include "ui/yl_desktop.h"

using namespace wq::platform;

namespace {

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The locked block that holds the needle is not searched, nor is the
// buffer the search reads into.
struct needle {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
};

bool memory_holds(const needle& n, const void* skip_a, size_t skip_a_length)
{
    std::ifstream maps("/proc/self/maps");
    int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0 || n.length == 0) return false;
    auto* chunk = static_cast<uint8_t*>(locked_allocate(1 << 20));
    std::string line;
    bool found = false;
    while (!found && std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        char perms[8] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) != 3 || perms[0] != 'r') continue;
        if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
        // The sanitizers' shadow regions span terabytes and hold no text.
        if (end - start > (1ul << 30)) continue;
        for (unsigned long at = start; at < end && !found;) {
            size_t want = std::min<unsigned long>(end - at, (1 << 20) - n.length);
            ssize_t got = ::pread(mem, chunk, want, static_cast<off_t>(at));
            if (got <= 0) break;
            const uint8_t* from = chunk;
            const uint8_t* stop = chunk + got;
            while (from < stop) {
                auto* hit = static_cast<const uint8_t*>(::memmem(from, static_cast<size_t>(stop - from), n.bytes, n.length));
                if (!hit) break;
                auto address = reinterpret_cast<const uint8_t*>(at + static_cast<unsigned long>(hit - chunk));
                bool skipped = (address >= static_cast<const uint8_t*>(skip_a) &&
                                address < static_cast<const uint8_t*>(skip_a) + skip_a_length) ||
                               (address >= chunk && address < chunk + (1 << 20));
                if (!skipped) {
                    if (std::getenv("WQ_TEST_SCAN_DEBUG"))
                        std::fprintf(stderr, "match at %p in %s\n", static_cast<const void*>(address), line.c_str());
                    found = true;
                    break;
                }
                from = hit + 1;
            }
            // Overlap the next read so a match across the boundary is seen.
            at += static_cast<unsigned long>(got) > n.length ? static_cast<unsigned long>(got) - n.length + 1 : 1;
        }
    }
    locked_release(chunk, 1 << 20);
    ::close(mem);
    return found;
}

}  // namespace

int main(int argc, char** argv)
{
    char drive = 0;
    std::string password_hex;
    bool desktop = false, resources = true, tablet = false, scan = false, keep_copy = false;
    // A copy of the typed password left on the heap, for the check that the
    // search does find what is there.
    std::u16string* copy = nullptr;
    std::string keyboard;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--drive" && i + 1 < argc) drive = argv[++i][0];
        else if (a == "--password-hex" && i + 1 < argc) password_hex = argv[++i];
        else if (a == "--desktop") desktop = true;
        else if (a == "--no-resources") resources = false;
        else if (a == "--tablet") tablet = true;
        else if (a == "--keyboard" && i + 1 < argc) keyboard = argv[++i];
        else if (a == "--scan") scan = true;
        else if (a == "--keep-a-copy") keep_copy = true;
        else if (a == "--terminal-fd" && i + 1 < argc) {
            // The terminal on that inherited descriptor becomes the
            // program's controlling terminal.
            int fd = std::atoi(argv[++i]);
            ::setsid();
            // It stays open, so the terminal never has no process on its far end.
            if (::ioctl(fd, TIOCSCTTY, 0) != 0) return 3;
        }
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }

    // The right password, in locked memory only: UTF-8 bytes, then UTF-16.
    size_t length = password_hex.size() / 2;
    auto* block = static_cast<uint8_t*>(locked_allocate(length * 3 + 8));
    uint8_t* utf8 = block;
    for (size_t i = 0; i < length; ++i) {
        unsigned value = 0;
        std::sscanf(password_hex.c_str() + 2 * i, "%2x", &value);
        utf8[i] = static_cast<uint8_t>(value ^ 0x5A);
    }
    // The same password in UTF-16, decoded here so no other copy exists.
    auto* utf16 = reinterpret_cast<char16_t*>(block + ((length + 1) & ~size_t{1}));
    size_t units = 0;
    for (size_t i = 0; i < length;) {
        uint32_t c = utf8[i];
        int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
        c &= more == 0 ? 0x7F : (0x3F >> more);
        for (int k = 1; k <= more && i + k < length; ++k) c = (c << 6) | (utf8[i + k] & 0x3F);
        i += static_cast<size_t>(more) + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            utf16[units++] = static_cast<char16_t>(0xD800 + (c >> 10));
            utf16[units++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            utf16[units++] = static_cast<char16_t>(c);
        }
    }
    size_t block_length = length * 3 + 8;

    int status = 0;
    {
        wq::test::ui_sandbox sandbox(resources);
        WQ_path store(u"C:\\Users\\user\\AppData\\Local\\Harlune\\Velloria\\Key Stores\\store.wks");
        if (drive) {
            sandbox.root().add_drive(drive, 2);
            std::u16string path = std::u16string(1, static_cast<char16_t>(drive)) + u":\\Harlune\\Velloria\\Key Stores\\store.wks";
            store = WQ_path(path.c_str());
        }
        if (tablet) sandbox.root().set_dword(registry::root_key::local_machine, ui_settings_key, ui_tablet_value, 1);
        if (!keyboard.empty()) {
            std::string host = sandbox.root().path("drives/C/Program Files/Common Files/Microsoft Shared/Ink/KeyboardSurrogate.exe");
            wq::test::write_host_file(host, wq::test::read_host_file(keyboard));
            ::chmod(host.c_str(), 0700);
        }

        std::unique_ptr<YL_desktop> private_desktop;
        bool entered = false;
        if (desktop) {
            private_desktop = std::make_unique<YL_desktop>();
            entered = private_desktop->enter();
            say(entered ? "desktop entered" : "desktop not entered");
        }
        bool accepted = false;
        {
            YL_credential_dialog dialog(store, WQ_string(u""));
            for (int attempt = 1; attempt <= 3; ++attempt) {
                INT_PTR result = dialog.do_modal(nullptr);
                if (result == IDCANCEL) {
                    say("attempt " + std::to_string(attempt) + " " + std::to_string(result) + " cancelled");
                    break;
                }
                const WQ_locked_string* typed = dialog.get_password();
                bool right = typed->length() == units &&
                             std::memcmp(typed->get_text(), utf16, units * sizeof(char16_t)) == 0;
                say("attempt " + std::to_string(attempt) + " " + std::to_string(result) + (right ? " accepted" : " wrong"));
                if (right) {
                    if (keep_copy) copy = new std::u16string(typed->view());
                    accepted = true;
                    break;
                }
            }
        }
        if (entered) private_desktop->leave();
        private_desktop.reset();
        say(accepted ? "accepted" : "refused");
        status = accepted ? 0 : 1;
    }
    if (scan && length > 0) {
        bool in_utf16 = memory_holds(needle{reinterpret_cast<const uint8_t*>(utf16), units * 2}, block, block_length);
        bool in_utf8 = memory_holds(needle{utf8, length}, block, block_length);
        if (in_utf16) say("memory holds the password utf16");
        else if (in_utf8) say("memory holds the password utf8");
        else say("memory clean");
    }
    locked_release(block, block_length);
    delete copy;
    return status;
}

// The private desktop with the scripted backend: the wallpaper file (name,
// header, size, logo position, reuse), the keyboard program on tablets,
// entering and leaving, and the trace lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "foundation/resources.h"
#include "foundation/trace.h"
#include "platform/child_process.h"
#include "platform/ui.h"
#include "tests/ui/ui_fixture.h"
#include "ui/yl_desktop.h"

using namespace wq::platform;
using wq::test::has_line;

namespace {
bool platform_host_exists(const std::string& path) { return wq::platform::host_file_exists(path); }
}  // namespace

namespace {

const char* wallpaper_folder = "drives/C/Users/user/AppData/Local/Harlune/TULO/";

// Reads four bytes, lowest first: 36 00 00 00 in hex gives 54. The casts to uint8_t stop a signed
// char such as 0xFF from spreading its sign into the higher bytes, and the top byte is widened
// before the shift so that it cannot run into the sign bit of an int. There is no bounds check, so
// callers assert the file size first.
uint32_t le32(const std::string& b, size_t at)
{
    return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8) |
           (static_cast<uint8_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24);
}

// The pixel (x, y), y from the top, of a 32-bit bottom-up bitmap file.
uint32_t pixel(const std::string& file, int width, int height, int x, int y)
{
    // The pixels start after 54 header bytes and take 4 bytes each, so rows need no padding. Row y
    // from the top is stored as row height - 1 - y: for 1366x768 the top left pixel is at 54 + 767
    // * 1366 * 4 = 4190942. The mask drops the fourth byte and leaves red, green and blue.
    return le32(file, 54 + (static_cast<size_t>(height - 1 - y) * width + x) * 4) & 0xFFFFFF;
}

}  // namespace

TEST(PrivateDesktop, WallpaperFileForTheScreen)
{
    wq::test::ui_sandbox sandbox;
    // The screen size has to be set before the desktop is built, as the constructor makes the
    // wallpaper and puts the size in its name.
    sandbox.script("screen 1366x768\n");
    {
        YL_desktop desktop;
        EXPECT_NE(desktop.get_desktop(), nullptr);
        EXPECT_EQ(desktop.get_wallpaper_path(),
                  WQ_path(u"C:\\Users\\user\\AppData\\Local\\Harlune\\TULO\\LoginWallpaper1366x768.bmp"));
    }
    std::string file = wq::test::read_host_file(sandbox.root().path(std::string(wallpaper_folder) + "LoginWallpaper1366x768.bmp"));
    // Stops the test on a wrong length, since the reads below index the file without checks. The
    // expected size is 4196406 bytes.
    ASSERT_EQ(file.size(), 54u + 1366u * 768u * 4u);
    EXPECT_EQ(file.substr(0, 2), "BM");
    EXPECT_EQ(le32(file, 2), 54u + 1366u * 768u * 4u);
    EXPECT_EQ(le32(file, 6), 0u);
    EXPECT_EQ(le32(file, 10), 54u);
    EXPECT_EQ(le32(file, 14), 40u);
    EXPECT_EQ(le32(file, 18), 1366u);
    // A positive height marks the rows as bottom-up, which pixel() relies on.
    EXPECT_EQ(le32(file, 22), 768u);
    EXPECT_EQ(le32(file, 26), 1u | (32u << 16));  // planes 1, 32 bits per pixel
    EXPECT_EQ(le32(file, 30), 0u);
    EXPECT_EQ(le32(file, 34), 1366u * 768u * 4u);
    // The last four header fields, two for resolution and two for palette colours, are zero.
    for (size_t at = 38; at < 54; at += 4) EXPECT_EQ(le32(file, at), 0u) << at;

    // The 200 x 60 logo lies unscaled in the centre: ((1366-200)/2, (768-60)/2).
    HBITMAP logo = load_bitmap_resource(20002);
    ASSERT_NE(logo, nullptr);
    const int x0 = 583, y0 = 354;
    // The steps of 7 and 9 sample 9 rows and 23 columns, 207 pixels in all. The loaded logo is
    // indexed from its top row while the file is bottom-up; pixel() does the flip, so a picture
    // written upside down would fail here.
    for (int y = 0; y < 60; y += 7)
        for (int x = 0; x < 200; x += 9)
            ASSERT_EQ(pixel(file, 1366, 768, x0 + x, y0 + y), logo->pixels[static_cast<size_t>(y) * 200 + x] & 0xFFFFFF)
                << x << "," << y;
    DeleteObject(logo);
    // Black around it.
    for (auto [x, y] : {std::pair{0, 0}, {1365, 767}, {x0 - 1, y0}, {x0 + 200, y0 + 59}, {x0, y0 - 1}, {x0 + 10, y0 + 60}})
        EXPECT_EQ(pixel(file, 1366, 768, x, y), 0u) << x << "," << y;
}

TEST(PrivateDesktop, SecondPromptReusesTheWallpaperFile)
{
    wq::test::ui_sandbox sandbox;
    sandbox.script("screen 640x480\n");
    std::string path = sandbox.root().path(std::string(wallpaper_folder) + "LoginWallpaper640x480.bmp");
    { YL_desktop first; }
    std::string composed = wq::test::read_host_file(path);
    // A picture already there is kept as it is, whatever it holds.
    std::string marked = composed;
    // Byte 100 lies 46 bytes into the pixel data, in the black margin of the bottom row. Composing
    // the picture again would turn it back to 0, so finding 0x55 afterwards proves that the file
    // was left alone.
    marked[100] = 0x55;
    wq::test::write_host_file(path, marked);
    { YL_desktop second; }
    EXPECT_EQ(wq::test::read_host_file(path), marked);
    // has_line looks for each line anywhere, so these two checks show that the wallpaper was set
    // and taken off, but not in which order.
    EXPECT_TRUE(has_line(sandbox.transcript(), {"wallpaper 640x480"}));
    EXPECT_TRUE(has_line(sandbox.transcript(), {"wallpaper none"}));
}

TEST(PrivateDesktop, WithoutTheLogoTheWallpaperIsBlack)
{
    wq::test::ui_sandbox sandbox(false);
    sandbox.script("screen 320x200\n");
    { YL_desktop desktop; }
    std::string file = wq::test::read_host_file(sandbox.root().path(std::string(wallpaper_folder) + "LoginWallpaper320x200.bmp"));
    ASSERT_EQ(file.size(), 54u + 320u * 200u * 4u);
    // Searches from the end of the header; finding no other byte means that the whole picture is
    // zero, the unused fourth bytes included.
    EXPECT_EQ(file.find_first_not_of('\0', 54), std::string::npos);
}

TEST(PrivateDesktop, EnterAndLeaveSwitchTheScreenAndTheThread)
{
    wq::test::ui_sandbox sandbox;
    sandbox.script("");
    YL_desktop desktop;
    // Kept so that the test can show leave() putting the thread back on the very desktop it came
    // from.
    HDESK before = GetThreadDesktop(GetCurrentThreadId());
    EXPECT_EQ(input_desktop_name(), u"Default");
    ASSERT_TRUE(desktop.enter());
    EXPECT_TRUE(desktop.is_entered());
    // The thread's desktop and the one shown on the screen are separate states, and enter() has to
    // switch both. With only one switched, windows made by this thread would not be on the visible
    // desktop.
    EXPECT_EQ(GetThreadDesktop(GetCurrentThreadId()), desktop.get_desktop());
    EXPECT_EQ(input_desktop_name(), u"WequinSLP");
    EXPECT_TRUE(desktop.leave());
    EXPECT_EQ(GetThreadDesktop(GetCurrentThreadId()), before);
    EXPECT_EQ(input_desktop_name(), u"Default");
    auto lines = sandbox.transcript();
    EXPECT_TRUE(has_line(lines, {"desktop show WequinSLP"}));
    EXPECT_TRUE(has_line(lines, {"desktop hide WequinSLP"}));
}

TEST(PrivateDesktop, LeaveWithoutEnterAnswersTrueAtOnce)
{
    wq::test::ui_sandbox sandbox;
    sandbox.script("");
    YL_desktop desktop;
    // Leaving without having entered counts as success, so cleanup code may call leave() without
    // asking first.
    EXPECT_TRUE(desktop.leave());
    EXPECT_FALSE(desktop.is_entered());
    EXPECT_FALSE(has_line(sandbox.transcript(), {"desktop show"}));
}

TEST(PrivateDesktop, AThreadThatOwnsWindowsCannotMove)
{
    wq::test::ui_sandbox sandbox;
    sandbox.script("");
    YL_desktop desktop;
    // Windows refuses to move a thread to another desktop while it owns a window there. This
    // dialog is created only to cause that refusal.
    HWND window = CreateDialogIndirectParamW(nullptr, load_dialog_resource(20001), 1 << 16, nullptr, nullptr, 0);
    ASSERT_NE(window, nullptr);
    // The screen switch is undone when the thread cannot follow.
    EXPECT_FALSE(desktop.enter());
    EXPECT_EQ(input_desktop_name(), u"Default");
    DestroyWindow(window);
    // The same object can enter once the window is gone, so the failed attempt left nothing behind
    // that blocks a later one.
    EXPECT_TRUE(desktop.enter());
    EXPECT_TRUE(desktop.leave());
}

TEST(PrivateDesktop, TwoPromptsOpenTheSameDesktop)
{
    wq::test::ui_sandbox sandbox;
    sandbox.script("");
    YL_desktop a;
    YL_desktop b;
    // Compares the handles themselves: the second prompt gets the desktop already open, not
    // another one of the same name.
    EXPECT_EQ(a.get_desktop(), b.get_desktop());
}

namespace {

// A keyboard program that reports its desktop and process id through a FIFO
// and then waits to be ended.
struct keyboard_probe {
    std::string fifo;
    std::string program;
    explicit keyboard_probe(wq::test::ui_sandbox& sandbox)
    {
        // The pipe has to exist before the program starts; otherwise the shell's redirection would
        // create an ordinary file of that name.
        fifo = sandbox.root().path("keyboard.fifo");
        ::mkfifo(fifo.c_str(), 0600);
        program = sandbox.root().path("drives/C/Program Files/Common Files/Microsoft Shared/Ink/KeyboardSurrogate.exe");
        // $$ is the shell's process id, and exec lets sleep take over that same process, so the id
        // reported is the one that must later end. Writing to the pipe blocks until read_line
        // opens it, so the line cannot be missed.
        wq::test::write_host_file(program, "#!/bin/sh\necho \"$WQ_DESKTOP $$\" > '" + fifo + "'\nexec sleep 600\n");
        ::chmod(program.c_str(), 0700);
    }
    // Blocks until the program wrote its line.
    std::string read_line()
    {
        int fd = ::open(fifo.c_str(), O_RDONLY);
        std::string line;
        char c;
        while (fd >= 0 && ::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
        // If the pipe could not be opened the line stays empty, and the caller's sscanf check then
        // fails.
        if (fd >= 0) ::close(fd);
        return line;
    }
};

}  // namespace

TEST(PrivateDesktop, KeyboardProgramOnTabletsIsStartedAndEnded)
{
    wq::test::ui_sandbox sandbox;
    sandbox.script("");
    // The probe and the tablet setting must both be in place before the desktop is built, because
    // the constructor decides about the keyboard and starts it.
    keyboard_probe probe(sandbox);
    sandbox.root().set_dword(registry::root_key::local_machine, ui_settings_key, ui_tablet_value, 1);
    // Declared outside the block so that the process can be looked up again after the desktop's
    // destructor has run.
    DWORD pid = 0;
    {
        YL_desktop desktop;
        EXPECT_TRUE(desktop.has_keyboard_process());
        std::string line = probe.read_line();
        char name[64] = {};
        // The width 63 leaves room for the terminator in name, and the result 2 requires both the
        // desktop name and the process id.
        ASSERT_EQ(std::sscanf(line.c_str(), "%63s %u", name, &pid), 2) << line;
        EXPECT_STREQ(name, "WequinSLP");
        EXPECT_TRUE(process_exists(pid));
    }
    // Ended and collected with the desktop.
    EXPECT_FALSE(process_exists(pid));
}

TEST(PrivateDesktop, NoKeyboardOnANonTabletAndNothingWithoutTheProgram)
{
    wq::test::trace_recorder recorder;
    {
        wq::test::ui_sandbox sandbox;
        sandbox.script("");
        // Here the program is present but the tablet setting is not; the next block has the
        // setting without the program. Each case lacks just one of the two conditions.
        keyboard_probe probe(sandbox);
        YL_desktop desktop;
        EXPECT_FALSE(desktop.has_keyboard_process());
    }
    {
        wq::test::ui_sandbox sandbox;
        sandbox.script("");
        sandbox.root().set_dword(registry::root_key::local_machine, ui_settings_key, ui_tablet_value, 1);
        YL_desktop desktop;
        EXPECT_FALSE(desktop.has_keyboard_process());
    }
    const auto& lines = recorder.lines();
    // Neither case may leave a line about the keyboard, so a missing program is passed over
    // silently and not traced as an error.
    EXPECT_FALSE(has_line(lines, {"keyboard"}));
    for (const char* expected : {"YL_desktop::YL_desktop", "YL_desktop::~YL_desktop"})
        EXPECT_TRUE(has_line(lines, {expected})) << expected;
}

TEST(PrivateDesktop, TraceLinesOfEnterAndLeave)
{
    wq::test::trace_recorder recorder;
    {
        wq::test::ui_sandbox sandbox;
        sandbox.script("");
        YL_desktop desktop;
        desktop.enter();
        desktop.leave();
    }
    const auto& lines = recorder.lines();
    for (const char* expected : {"YL_desktop::enter", "YL_desktop::leave"}) EXPECT_TRUE(has_line(lines, {expected}));
}

TEST(PrivateDesktop, WithoutABackendNoDesktopIsMadeAndEnterFails)
{
    wq::test::ui_sandbox sandbox;
    ::setenv("WQ_UI_BACKEND", "none", 1);
    // The variable set above belongs to the whole process, so it is removed again before the test
    // ends and later tests get their usual backend.
    wq::test::trace_recorder recorder;
    {
        YL_desktop desktop;
        EXPECT_EQ(desktop.get_desktop(), nullptr);
        EXPECT_FALSE(desktop.enter());
        // Still true after the failed enter(), since there is nothing to go back from.
        EXPECT_TRUE(desktop.leave());
    }
    ::unsetenv("WQ_UI_BACKEND");
    const auto& lines = recorder.lines();
    EXPECT_TRUE(has_line(lines, {"YL_desktop::YL_desktop: Failed to create desktop!"}));
    // 0x32 is 50, ERROR_NOT_SUPPORTED.
    EXPECT_TRUE(has_line(lines, {"YL_desktop::YL_desktop: ", "Error: 0x00000032"}));
    // Nothing else was attempted: no wallpaper folder.
    EXPECT_FALSE(platform_host_exists(sandbox.root().path("drives/C/Users/user/AppData/Local/Harlune/TULO")));
}

TEST(PrivateDesktop, ATallerLogoLandsInTheCentreRoundedDown)
{
    wq::test::ui_sandbox sandbox(false);
    // The sandbox starts without the logo, and this copy then supplies one of 200x100 under the
    // resource module's name. In its picture pixel (x, y) has x as red, y as green and 0x80 as
    // blue, so (57, 43) is 0x392B80 and any shift or flip shows.
    wq::test::write_host_file(sandbox.folder() + "/GvdResource.so",
                              wq::test::read_host_file(std::string(WQ_TEST_UI_MODULES) + "/tall_logo.so"));
    sandbox.script("screen 1366x768\n");
    { YL_desktop desktop; }
    std::string file = wq::test::read_host_file(sandbox.root().path(std::string(wallpaper_folder) + "LoginWallpaper1366x768.bmp"));
    ASSERT_EQ(file.size(), 54u + 1366u * 768u * 4u);
    // ((1366 - 200) / 2, (768 - 100) / 2) = (583, 334).
    for (auto [x, y] : {std::pair{0, 0}, {199, 0}, {0, 99}, {199, 99}, {57, 43}})
        EXPECT_EQ(pixel(file, 1366, 768, 583 + x, 334 + y), (static_cast<uint32_t>(x) << 16) | (static_cast<uint32_t>(y) << 8) | 0x80u)
            << x << "," << y;
    // One pixel left of the logo, one above it, and the one diagonally past its last corner: 583 +
    // 200 = 783 and 334 + 100 = 434.
    EXPECT_EQ(pixel(file, 1366, 768, 582, 334), 0u);
    EXPECT_EQ(pixel(file, 1366, 768, 583, 333), 0u);
    EXPECT_EQ(pixel(file, 1366, 768, 783, 434), 0u);
}

// The window framework: message routing by range, the router's argument
// unpacking, notification routing, window wrappers over real dialogs, the
// missing-template message box, self-deleting dialogs, activation contexts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/resources.h"
#include "foundation/trace.h"
#include "platform/ui.h"
#include "tests/ui/ui_fixture.h"
#include "ui/wq_activation_context.h"
#include "ui/wq_dialog.h"

using namespace wq::platform;
using wq::test::has_line;

namespace {

// Records which handler ran with which arguments.
class recording_dialog : public WQ_dialog {
 public:
    // One entry per handler call with its unpacked arguments, so a test can check both that a
    // single handler ran and what it was given.
    std::vector<std::string> calls;
    void note(const std::string& s) { calls.push_back(s); }

    // Passes on the base class's answer, which the table expects to be 1. Most other overrides
    // return a number of their own, so the test can see that the handler's result comes back
    // through dispatch().
    INT_PTR on_keydown(WPARAM key, int repeat, int scan, int extended, int previous) override
    {
        note("keydown " + std::to_string(key) + " " + std::to_string(repeat) + " " + std::to_string(scan) + " " +
             std::to_string(extended) + " " + std::to_string(previous));
        return WQ_dialog::on_keydown(key, repeat, scan, extended, previous);
    }
    INT_PTR on_command(int code, int id, HWND control) override
    {
        note("command " + std::to_string(code) + " " + std::to_string(id) + " " +
             std::to_string(reinterpret_cast<uintptr_t>(control)));
        return 7;
    }
    INT_PTR on_contextmenu(HWND window, int x, int y) override
    {
        note("contextmenu " + std::to_string(reinterpret_cast<uintptr_t>(window)) + " " + std::to_string(x) + " " +
             std::to_string(y));
        return 0;
    }
    // The timer id arrives twice, as the table's "42 42 9" shows.
    INT_PTR on_timer(WPARAM id, WPARAM again, LPARAM l) override
    {
        note("timer " + std::to_string(id) + " " + std::to_string(again) + " " + std::to_string(l));
        return 0;
    }
    INT_PTR on_size(WPARAM kind, int w, int h) override
    {
        note("size " + std::to_string(kind) + " " + std::to_string(w) + " " + std::to_string(h));
        return 0;
    }
    INT_PTR on_psn_help(int id, NMHDR*) override
    {
        note("psn_help " + std::to_string(id));
        return 5;
    }
    INT_PTR on_nm_customdraw(int id, NMHDR*) override
    {
        note("nm_customdraw " + std::to_string(id));
        return 6;
    }
    // This handler and the next two return 11, 12 and 13, so the result alone tells which message
    // range was chosen.
    INT_PTR on_user_message(UINT m, WPARAM, LPARAM) override
    {
        note("user " + std::to_string(m));
        return 11;
    }
    INT_PTR on_app_message(UINT m, WPARAM, LPARAM) override
    {
        note("app " + std::to_string(m));
        return 12;
    }
    INT_PTR on_registered_message(UINT m, WPARAM, LPARAM) override
    {
        note("registered " + std::to_string(m));
        return 13;
    }
};

}  // namespace

TEST(DialogRouting, MessagesGoByRangeToTheirHandlers)
{
    // In the first row the low word 3 is the repeat count, 0x1E gives scan code 30, and bit 30
    // appears as 64 because the previous-state flag is masked but not shifted down to 1. The
    // context menu row needs signed coordinates, as -5 would otherwise read 65531. The rows from
    // 0x4000 to 0x10000 try both sides of the range limits, and 0x0401 shows that a message just
    // above WM_USER does not reach on_user_message.
    const struct {
        UINT message;
        WPARAM wparam;
        LPARAM lparam;
        INT_PTR result;
        const char* call;  // "" when no recorded handler runs
    } cases[] = {
        {0x0100, 0x41, (1 << 30) | (0x1E << 16) | 3, 1, "keydown 65 3 30 0 64"},
        {0x0100, 0x41, (1 << 24) | 1, 1, "keydown 65 1 0 1 0"},
        {0x0111, MAKEWPARAM(1228, 0x300), 0x1234, 7, "command 768 1228 4660"},
        {0x007B, 0x99, MAKELPARAM(static_cast<WORD>(-5), static_cast<WORD>(-7)), 0, "contextmenu 153 -5 -7"},
        {0x0113, 42, 9, 0, "timer 42 42 9"},
        {0x0005, 2, MAKELPARAM(640, 480), 0, "size 2 640 480"},
        {0x4000, 0, 0, 11, "user 16384"},
        {0x4001, 0, 0, 11, "user 16385"},
        {0x7FFF, 0, 0, 11, "user 32767"},
        {0x8000, 0, 0, 12, "app 32768"},
        {0xBFFF, 0, 0, 12, "app 49151"},
        {0xC000, 0, 0, 13, "registered 49152"},
        {0xFFFF, 0, 0, 13, "registered 65535"},
        {0x10000, 0, 0, 0, ""},
        {0x0401, 0, 0, 0, ""},
        {0x0018, 1, 0, 1, ""},
        {0x0202, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A new dialog for each row, so calls holds nothing from the row before.
        recording_dialog d;
        // dispatch() is called directly with an invented handle; routing needs no real window.
        EXPECT_EQ(d.dispatch(reinterpret_cast<HWND>(uintptr_t{0x40}), c.message, c.wparam, c.lparam), c.result);
        if (*c.call) {
            ASSERT_EQ(d.calls.size(), 1u);
            EXPECT_EQ(d.calls[0], c.call);
        } else {
            EXPECT_TRUE(d.calls.empty());
        }
        // The message is remembered even in the rows where no recorded handler runs.
        EXPECT_EQ(d.last_message().message, c.message);
        EXPECT_EQ(d.last_message().wparam, c.wparam);
        EXPECT_EQ(d.last_message().lparam, c.lparam);
    }
}

TEST(DialogRouting, NotificationsGoByCode)
{
    // The code field is unsigned, so the cast turns -12 into 4294967284 and the router has to
    // match that form. The neighbours -204 and -13 show that a code must match exactly.
    const struct {
        int code;
        INT_PTR result;
        const char* call;
    } cases[] = {
        {-205, 5, "psn_help 77"},
        {-12, 6, "nm_customdraw 77"},
        {-204, 0, ""},
        {-13, 0, ""},
        {-1, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        recording_dialog d;
        NMHDR header{nullptr, 77, static_cast<UINT>(c.code)};
        // The router reads the header through lparam, so header has to live until this call
        // returns. The id 77 is in both wparam and the header.
        EXPECT_EQ(d.dispatch(nullptr, WM_NOTIFY, 77, reinterpret_cast<LPARAM>(&header)), c.result);
        if (*c.call) {
            ASSERT_EQ(d.calls.size(), 1u);
            EXPECT_EQ(d.calls[0], c.call);
        } else {
            EXPECT_TRUE(d.calls.empty());
        }
    }
}

TEST(WindowWrapper, WithoutAWindowEverythingIsANoOp)
{
    WQ_window w;
    w.set_text(u"x");
    w.set_text(12);
    w.show(true);
    w.enable(false);
    EXPECT_EQ(w.get_text(), nullptr);
    // Even without a window the pointer returned is not null, so it can be dereferenced; the
    // rectangle then has no width.
    RECT r = *w.get_window_rect();
    EXPECT_EQ(r.right - r.left, 0);
}

namespace {

// Reports the two ends of a dialog's life: initialised shows that the initialisation message
// reached the override, and the optional flag shows that the destructor ran. The flag is not owned
// and must outlive the dialog.
class plain_dialog : public WQ_dialog {
 public:
    explicit plain_dialog(bool* destroyed = nullptr) : destroyed_(destroyed) {}
    ~plain_dialog() override
    {
        if (destroyed_) *destroyed_ = true;
    }
    INT_PTR wm_initdialog(HWND focus, LPARAM parameter) override
    {
        initialised = true;
        return WQ_dialog::wm_initdialog(focus, parameter);
    }
    bool initialised = false;

 private:
    bool* destroyed_;
};

}  // namespace

TEST(WindowWrapper, TextsOfARealDialog)
{
    wq::test::ui_sandbox sandbox;
    sandbox.script("");
    plain_dialog dialog;
    // The last argument is false because this dialog lives on the stack; with true the object
    // would delete itself along with its window.
    HWND window = dialog.create_modeless(20001, nullptr, 0, false);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(dialog.initialised);
    EXPECT_EQ(dialog.get_window(), window);

    WQ_window edit;
    EXPECT_NE(dialog.attach_item(1228, edit), nullptr);
    edit.set_text(u"abc");
    // The pointer leads into a buffer kept by the wrapper, not to a copy of the caller's own.
    const char16_t* first = edit.get_text();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::u16string_view(first), u"abc");
    EXPECT_TRUE(is_locked(first));
    // An empty control gives no text and keeps the previous buffer.
    edit.set_text(u"");
    EXPECT_EQ(edit.get_text(), nullptr);
    EXPECT_EQ(std::u16string_view(first), u"abc");
    // A number is written as decimal text, sign included. The pointer first is not used after
    // this, since the next text read may replace the buffer it points to.
    edit.set_text(-42);
    EXPECT_EQ(std::u16string_view(edit.get_text()), u"-42");

    // A missing control gives a wrapper without a window.
    WQ_window missing;
    // No control has the id 4711. The wrapper then behaves like one that was never attached, so
    // callers need not test for it before each use.
    EXPECT_EQ(dialog.attach_item(4711, missing), nullptr);
    EXPECT_EQ(missing.get_text(), nullptr);

    // The item rectangle is in the dialog's client coordinates.
    WQ_window ok;
    dialog.attach_item(1, ok);
    const RECT* item = dialog.get_item_rect(ok);
    RECT direct{};
    // The expected corner is worked out separately: the button's screen rectangle, moved into the
    // dialog's client coordinates.
    GetWindowRect(ok.get_window(), &direct);
    POINT corner{direct.left, direct.top};
    ScreenToClient(window, &corner);
    EXPECT_EQ(item->left, corner.x);
    EXPECT_EQ(item->top, corner.y);
    // Rules out a rectangle that was left at zero.
    EXPECT_GT(item->left, 0);

    // The logo static got bitmap 20002 from the resource modules.
    HWND logo = GetDlgItem(window, 1250);
    auto* bitmap = reinterpret_cast<HBITMAP>(SendMessageW(logo, STM_GETIMAGE, IMAGE_BITMAP, 0));
    BITMAP info{};
    ASSERT_TRUE(bitmap && GetObjectW(bitmap, sizeof info, &info));
    EXPECT_EQ(info.bmWidth, 200);
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_FALSE(IsWindow(window));
}

TEST(Dialog, SelfDeletingDialogGoesWithItsWindow)
{
    wq::test::ui_sandbox sandbox;
    sandbox.script("");
    bool destroyed = false;
    // There is no matching delete: the object frees itself when its window is destroyed. After
    // DestroyWindow the pointer must not be used, which is why the test looks only at its own
    // flag.
    auto* dialog = new plain_dialog(&destroyed);
    HWND window = dialog->create_modeless(20001, nullptr, 0, true);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(dialog->initialised);
    EXPECT_FALSE(destroyed);
    DestroyWindow(window);
    EXPECT_TRUE(destroyed);
}

TEST(Dialog, MissingTemplateShowsTheMessageBoxAndGivesTwo)
{
    wq::test::ui_sandbox sandbox(false);
    // One Enter for each of the two message boxes, from the modal and the modeless attempt.
    sandbox.script("key enter\nkey enter\n");
    plain_dialog dialog;
    // A missing template ends a modal dialog as if it had been cancelled, while the modeless call
    // gives no window.
    EXPECT_EQ(dialog.do_modal(20001, nullptr, 0, false), IDCANCEL);
    EXPECT_EQ(dialog.create_modeless(20001, nullptr, 0, false), nullptr);
    EXPECT_FALSE(dialog.initialised);
    auto lines = sandbox.transcript();
    // Counts the boxes by caption and text together. The transcript writes a line break as a
    // backslash and an n, hence the doubled backslashes in the search text.
    int boxes = 0;
    for (const auto& l : lines)
        if (l.find("show messagebox caption=\"Wequin Ylvane - ERROR\"") != std::string::npos &&
            l.find("One or more graphical resources are missing!\\n\\nPlease contact your administrator.") !=
                std::string::npos)
            ++boxes;
    EXPECT_EQ(boxes, 2);
}

TEST(MessageBox, ButtonsAndWhatEscapeGives)
{
    // With MB_OK alone Escape answers IDOK, as that is the only button. The second default button
    // of a Yes/No box is No, so a bare Enter gives IDNO, whose value 7 is also the id that the
    // click row uses.
    const struct {
        UINT type;
        const char* script;
        int result;
    } cases[] = {
        {MB_OK, "key enter\n", IDOK},
        {MB_OK, "key escape\n", IDOK},
        {MB_OKCANCEL, "key escape\n", IDCANCEL},
        {MB_OKCANCEL, "key tab\nkey enter\n", IDCANCEL},
        {MB_YESNO, "click 7\n", IDNO},
        {MB_YESNO | MB_DEFBUTTON2, "key enter\n", IDNO},
        // Yes/No has no Cancel: Escape and the close button do nothing, and
        // the scripted user gives up with IDCANCEL.
        {MB_YESNO, "key escape\nclose\n", IDCANCEL},
        {MB_RETRYCANCEL, "close\n", IDCANCEL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        wq::test::ui_sandbox sandbox;
        sandbox.script(c.script);
        EXPECT_EQ(MessageBoxW(nullptr, u"Text", u"Caption", c.type), c.result);
    }
}

TEST(MessageBox, NoBackendGivesZero)
{
    wq::test::ui_sandbox sandbox;
    ::setenv("WQ_UI_BACKEND", "none", 1);
    // Zero is MessageBoxW's sign of failure, not a button, and the reason is left in GetLastError.
    EXPECT_EQ(MessageBoxW(nullptr, u"Text", u"Caption", MB_OK), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    plain_dialog dialog;
    // Here the template is present and the window cannot be made, which gives -1; a missing
    // template gives IDCANCEL instead.
    EXPECT_EQ(dialog.do_modal(20001, nullptr, 0, false), -1);
    ::unsetenv("WQ_UI_BACKEND");
}

TEST(ActivationContext, TheLibrarysManifestIsActivatedForTheObjectsLife)
{
    wq::test::ui_sandbox sandbox;
    WQ_activation_context context(false);
    EXPECT_TRUE(context.is_active());
    // Looking up a system module by its bare name must still work while the context is active.
    EXPECT_NE(GetModuleHandleA("kernel32"), nullptr);
}

namespace {

// Moves itself while another topmost window lies above it.
class moving_dialog : public WQ_dialog {
 public:
    explicit moving_dialog(HWND other) : other_(other) {}
    INT_PTR wm_initdialog(HWND focus, LPARAM parameter) override
    {
        // Both windows are shown and the other one is raised, so above_before records that the
        // dialog really was covered before it moves.
        ShowWindow(other_, SW_SHOW);
        ShowWindow(get_window(), SW_SHOW);
        BringWindowToTop(other_);
        above_before = GetWindow(get_window(), GW_HWNDPREV);
        // SWP_NOZORDER asks for a move only, and SWP_NOSIZE makes the two zeros for the size
        // meaningless. If the dialog is on top afterwards, it got there by its own reaction to the
        // move.
        SetWindowPos(get_window(), nullptr, 10, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        above_after = GetWindow(get_window(), GW_HWNDPREV);
        in_front = GetForegroundWindow() == get_window();
        // The base class comes last, so nothing it does on initialisation can affect the
        // measurements above.
        return WQ_dialog::wm_initdialog(focus, parameter);
    }
    // Null is the expected answer for a topmost dialog, so above_after starts as an invented
    // handle; otherwise a handler that never ran would pass.
    HWND above_before = nullptr, above_after = reinterpret_cast<HWND>(uintptr_t{1});
    bool in_front = false;

 private:
    HWND other_;
};

}  // namespace

TEST(Dialog, TopmostDialogComesBackAboveAWindowThatCoveredIt)
{
    wq::test::ui_sandbox sandbox;
    sandbox.script("key escape\n");
    size_t size = 0;
    const void* bytes = load_dialog_resource(20001, &size);
    ASSERT_NE(bytes, nullptr);
    // A bare window from the same template, with no dialog object behind it. The test owns it and
    // destroys it itself.
    HWND other = CreateDialogIndirectParamW(nullptr, bytes, size, nullptr, nullptr, 0);
    ASSERT_NE(other, nullptr);
    moving_dialog dialog(other);
    // For do_modal the last argument is the topmost flag, whereas for create_modeless it makes the
    // object delete itself.
    EXPECT_EQ(dialog.do_modal(20001, nullptr, 0, true), IDCANCEL);
    EXPECT_EQ(dialog.above_before, other);
    // GW_HWNDPREV gives the window directly above, so null means that nothing covers the dialog
    // any more.
    EXPECT_EQ(dialog.above_after, nullptr);
    EXPECT_TRUE(dialog.in_front);
    DestroyWindow(other);

    // Without the flag the dialog stays where the other window put it.
    sandbox.script("key escape\n");
    // The first window was destroyed, so another is made; the template bytes loaded earlier serve
    // again.
    other = CreateDialogIndirectParamW(nullptr, bytes, size, nullptr, nullptr, 0);
    moving_dialog plain(other);
    EXPECT_EQ(plain.do_modal(20001, nullptr, 0, false), IDCANCEL);
    EXPECT_EQ(plain.above_after, other);
    DestroyWindow(other);
}

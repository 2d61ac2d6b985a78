// The password dialog with the scripted user: what it shows, when OK is
// enabled, what Enter, Escape and the close button give, the missing
// template, centring, and a dialog shown again.
#include <gtest/gtest.h>

#include "foundation/trace.h"
#include "platform/ui.h"
#include "tests/ui/ui_fixture.h"
#include "ui/yl_credential_dialog.h"

using namespace wq::platform;
using wq::test::has_line;

namespace {

// The label checks rest on the drive letter: the dialog shows just the root of this path, which
// the transcript prints with its backslash doubled.
const WQ_path store_on_e(u"E:\\Harlune\\Velloria\\Key Stores\\{00000000-0000-0000-0000-000000000001}.wks");

// Narrows each UTF-16 unit to one char, which is right only for ASCII; the scripts here type
// nothing else. The result is an ordinary string, so use it for test values only.
std::string text(const WQ_locked_string* s)
{
    std::string out;
    for (char16_t c : s->view()) out.push_back(static_cast<char>(c));
    return out;
}

}  // namespace

TEST(CredentialDialog, ShowsTheDriveAndEnablesOkOnlyWhileThePasswordIsNotEmpty)
{
    wq::test::ui_sandbox sandbox;
    // The checks below read the transcript by position: entry 0 is the dialog as first shown,
    // entry 2 its state after "s", entry 4 its state after the backspace. A line added to or taken
    // from this script shifts those positions.
    sandbox.script("type s\nkey backspace\ntype secret\nkey enter\n");
    YL_credential_dialog dialog(store_on_e, WQ_string(u"<context/>"));
    EXPECT_EQ(dialog.do_modal(nullptr), IDOK);
    EXPECT_EQ(text(dialog.get_password()), "secret");

    auto lines = sandbox.transcript();
    // The caption takes the product name; the label the store's drive root.
    EXPECT_TRUE(has_line(lines, {"caption=\"Wequin Ylvane - Key Store Password\"", "1236:static:\"E:\\\\\""}));
    // At first the field is empty and focused and OK disabled; one character
    // enables OK, deleting it disables OK again.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_NE(lines[0].find("1228:edit,focus:\"\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("1:button,disabled,default:\"OK\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find("1228:edit,focus:\"*\""), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("1:button,default:\"OK\""), std::string::npos) << lines[2];
    EXPECT_NE(lines[4].find("1:button,disabled,default:\"OK\""), std::string::npos) << lines[4];
    // One asterisk for each typed character: "secret" gives six.
    EXPECT_TRUE(has_line(lines, {"1228:edit,focus:\"******\""}));
    // The logo came from the resource modules.
    EXPECT_TRUE(has_line(lines, {"1250:static,bitmap=200x60"}));
    // The number is the modal result, IDOK being 1.
    EXPECT_EQ(lines.back(), "end 1");
    // Nothing typed reaches the transcript.
    for (const auto& l : lines) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST(CredentialDialog, EnterWithAnEmptyFieldDoesNothing)
{
    wq::test::ui_sandbox sandbox;
    // The first two Enters meet an empty field. If either closed the dialog, do_modal would return
    // before "x" was typed and the text compared below would not be "x".
    sandbox.script("key enter\nkey enter\ntype x\nkey enter\n");
    YL_credential_dialog dialog(store_on_e, WQ_string(u""));
    EXPECT_EQ(dialog.do_modal(nullptr), IDOK);
    EXPECT_EQ(text(dialog.get_password()), "x");
}

TEST(CredentialDialog, CancellingGivesTwoAndKeepsTheTextLastSeen)
{
    // Each script types the same text and then leaves in a different way. In the tab case the
    // first Tab reaches OK and the second reaches Cancel, which Space then presses. In the last
    // case nothing closes the dialog, and the scripted user gives up with a cancel.
    const struct {
        const char* how;
        const char* script;
    } cases[] = {
        {"escape", "type abc\nkey escape\n"},
        {"cancel button", "type abc\nclick 2\n"},
        {"close button", "type abc\nclose\n"},
        {"tab to cancel and space", "type abc\nkey tab\nkey tab\nkey space\n"},
        {"script runs out", "type abc\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // Sandbox and dialog are built anew for each case, so "abc" can come only from that case's
        // own script.
        wq::test::ui_sandbox sandbox;
        sandbox.script(c.script);
        YL_credential_dialog dialog(store_on_e, WQ_string(u""));
        EXPECT_EQ(dialog.do_modal(nullptr), IDCANCEL);
        // The text stays readable after a cancel, so a caller has to go by the result of do_modal
        // and not by whether a password is there.
        EXPECT_EQ(text(dialog.get_password()), "abc");
    }
}

TEST(CredentialDialog, OkButtonClickAndTabOrder)
{
    wq::test::ui_sandbox sandbox;
    // Tab from the field goes to OK; Enter on a focused button presses it.
    sandbox.script("type pw\nkey tab\nkey enter\n");
    YL_credential_dialog dialog(store_on_e, WQ_string(u""));
    EXPECT_EQ(dialog.do_modal(nullptr), IDOK);
    EXPECT_EQ(text(dialog.get_password()), "pw");
    EXPECT_TRUE(has_line(sandbox.transcript(), {"1:button,focus,default:\"OK\""}));

    // The same dialog object is shown again with a new script. The first click falls on a disabled
    // OK and must do nothing; only the click after typing closes the dialog. Getting "pw2" and not
    // "pwpw2" shows that the earlier text was dropped.
    sandbox.script("click 1\ntype pw2\nclick 1\n");
    EXPECT_EQ(dialog.do_modal(nullptr), IDOK);
    EXPECT_EQ(text(dialog.get_password()), "pw2");
}

TEST(CredentialDialog, ShownAgainStartsEmpty)
{
    wq::test::ui_sandbox sandbox;
    // One script serves both showings: "first" and one Enter end the first, and the rest goes to
    // the second. There the leading Enter meets an empty field and is ignored, so "2" is still
    // typed before the last Enter.
    sandbox.script("type first\nkey enter\nkey enter\ntype 2\nkey enter\n");
    YL_credential_dialog dialog(store_on_e, WQ_string(u""));
    EXPECT_EQ(dialog.do_modal(nullptr), IDOK);
    EXPECT_EQ(text(dialog.get_password()), "first");
    EXPECT_EQ(dialog.do_modal(nullptr), IDOK);
    EXPECT_EQ(text(dialog.get_password()), "2");
    int empty_shows = 0;
    for (const auto& l : sandbox.transcript())
        if (l.find("1228:edit,focus:\"\"") != std::string::npos && l.find("1:button,disabled") != std::string::npos)
            ++empty_shows;
    // Each showing must begin with an empty field and a disabled OK. This is a lower bound, so a
    // state printed again after the ignored Enter does not break the test.
    EXPECT_GE(empty_shows, 2);
}

TEST(CredentialDialog, StoreBelowTheProfileShowsTheProfileDriveRoot)
{
    wq::test::ui_sandbox sandbox;
    sandbox.script("key escape\n");
    // A path on another drive than store_on_e, which shows that the label follows the path handed
    // to the constructor.
    YL_credential_dialog dialog(WQ_path(u"C:\\Users\\user\\AppData\\Roaming\\Harlune\\Velloria\\store.wks"),
                                WQ_string(u""));
    EXPECT_EQ(dialog.do_modal(nullptr), IDCANCEL);
    EXPECT_TRUE(has_line(sandbox.transcript(), {"1236:static:\"C:\\\\\""}));
}

TEST(CredentialDialog, OemModuleBrandsTheCaptionAndGermanUsersGetTheirTemplate)
{
    wq::test::ui_sandbox sandbox(true, true);
    // 0x0407 is the Windows language identifier for German (Germany). It is stored before the
    // dialog is built, so it is in place when the template is chosen.
    sandbox.root().set_dword(registry::root_key::current_user, u"Software\\Wequin International\\General\\Language",
                             u"PreferredLanguage", 0x0407);
    sandbox.script("key escape\n");
    YL_credential_dialog dialog(store_on_e, WQ_string(u""));
    EXPECT_EQ(dialog.do_modal(nullptr), IDCANCEL);
    EXPECT_TRUE(has_line(sandbox.transcript(),
                         {"caption=\"Nordlys Drive Guard - Kennwort des Schl", "2:button:\"Abbrechen\""}));
}

namespace {

// Records where the dialog ended up after its own initialisation.
class measured_dialog : public YL_credential_dialog {
 public:
    using YL_credential_dialog::YL_credential_dialog;
    // The base class runs first because it does the placing and focusing measured here. The values
    // are copied into fields because the window is gone once do_modal has returned, while the
    // object still lives.
    INT_PTR wm_initdialog(HWND focus, LPARAM parameter) override
    {
        INT_PTR r = YL_credential_dialog::wm_initdialog(focus, parameter);
        placed = *get_window_rect();
        focus_after = GetFocus();
        password_window = GetDlgItem(get_window(), password_id);
        foreground = GetForegroundWindow() == get_window();
        return r;
    }
    RECT placed{};
    HWND focus_after = nullptr;
    HWND password_window = nullptr;
    bool foreground = false;
};

}  // namespace

TEST(CredentialDialog, CentredOneThirdDownInFrontWithTheFocusInThePasswordField)
{
    // The last screen is very small. Were the dialog wider than the screen, the expected left edge
    // would be negative: a width of 320 on 300 gives -10.
    const struct {
        int width, height;
    } screens[] = {{1920, 1080}, {1366, 768}, {800, 600}, {300, 200}};
    for (const auto& s : screens) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        wq::test::ui_sandbox sandbox;
        sandbox.script("screen " + std::to_string(s.width) + "x" + std::to_string(s.height) + "\nkey escape\n");
        measured_dialog dialog(store_on_e, WQ_string(u""));
        EXPECT_EQ(dialog.do_modal(nullptr), IDCANCEL);
        int w = dialog.placed.right - dialog.placed.left, h = dialog.placed.bottom - dialog.placed.top;
        EXPECT_GT(w, 0);
        EXPECT_EQ(dialog.placed.left, (s.width - w) / 2);
        // A third of the spare height goes above the dialog: one 300 high on a 1080 screen would
        // start at (1080 - 300) / 3 = 260.
        EXPECT_EQ(dialog.placed.top, (s.height - h) / 3);
        EXPECT_EQ(dialog.focus_after, dialog.password_window);
        EXPECT_TRUE(dialog.foreground);
    }
}

TEST(CredentialDialog, TraceLines)
{
    // Made outside the inner block so that it is still recording when the dialog's destructor
    // writes its line.
    wq::test::trace_recorder recorder;
    {
        wq::test::ui_sandbox sandbox;
        sandbox.script("type hidden\nkey enter\n");
        YL_credential_dialog dialog(store_on_e, WQ_string(u""));
        dialog.do_modal(nullptr);
    }
    const auto& lines = recorder.lines();
    for (const char* expected :
         {"YL_credential_dialog::YL_credential_dialog[0](pwd retrieval)", "YL_credential_dialog::do_modal",
          "YL_credential_dialog::wm_initdialog", "YL_credential_dialog::on_ok", "YL_credential_dialog::~YL_credential_dialog"})
        EXPECT_TRUE(has_line(lines, {expected})) << expected;
    // The typed password must appear in no trace line.
    for (const auto& l : lines) EXPECT_EQ(l.find("hidden"), std::string::npos) << l;
}

TEST(CredentialDialog, TypedTextLivesInLockedMemory)
{
    wq::test::ui_sandbox sandbox;
    sandbox.script("type locked\nkey enter\n");
    YL_credential_dialog dialog(store_on_e, WQ_string(u""));
    EXPECT_EQ(dialog.do_modal(nullptr), IDOK);
    // Asked after the dialog has closed, so both texts have to stay in locked memory beyond the
    // life of the window.
    EXPECT_TRUE(is_locked(dialog.get_password()->get_text()));
    EXPECT_TRUE(is_locked(dialog.get_second_text()->get_text()));
}

TEST(CredentialDialog, ALogoInTheLibrarysOwnFileIsReplacedByTheResourceModules)
{
    // The static control first loads bitmap 20002 from the dialog's module
    // (the library); the framework then sets the resource modules' logo.
    wq::test::ui_sandbox sandbox(true, false, "tall_logo");
    sandbox.script("key escape\n");
    wq::test::trace_recorder recorder;
    YL_credential_dialog dialog(store_on_e, WQ_string(u""));
    EXPECT_EQ(dialog.do_modal(nullptr), IDCANCEL);
    EXPECT_TRUE(has_line(recorder.lines(), {"WQ_dialog::wm_initdialog: Set_bipmap done successfully. "}));
    // The bitmap in tall_logo is 200x100, so a height of 60 proves that the picture was replaced
    // and not merely loaded.
    EXPECT_TRUE(has_line(sandbox.transcript(), {"1250:static,bitmap=200x60"}));
}

// The dialog manager: window handles, dialogs built from templates, the
// built-in static, edit and button controls, message sending and the
// per-thread queues, focus and dialog keyboard navigation, modal loops and
// message boxes, and the choice of backend. Backends only draw and feed input.
#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/error.h"
#include "platform/linux/ui_internal.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace wq::platform {

namespace ui_detail {

// One record serves dialogs, their controls and the desktop window, so several fields mean
// something for just one kind. Records are held by shared_ptr: code that looked one up keeps it in
// memory even after destroy_window takes it out of the table. The fields that change later are
// read and written under state().lock, while handle and what are set before the record enters the
// table and stay fixed.
struct window {
    HWND handle = nullptr;
    kind what = kind::other;
    HWND parent = nullptr;  // a control's dialog; a dialog's owner
    // The thread that created the dialog, whose queue receives messages sent from elsewhere. It is
    // 0 for the desktop window, whose messages run on the calling thread.
    DWORD thread = 0;
    // Filled in for dialogs from the creating thread's desktop and not changed afterwards, which
    // is why SetThreadDesktop refuses a thread that still has windows.
    HDESK desktop = nullptr;
    DWORD style = 0;
    DWORD ex_style = 0;
    int id = 0;
    std::u16string text;  // caption or label (never an edit's text)
    locked_text secret;   // an edit's text, without a terminator
    // An index into secret from 0 to its size: the place where the next typed character goes, so
    // every edit of secret has to adjust it too.
    size_t caret = 0;
    RECT rect{};  // dialogs: screen; controls: the dialog's client area
    // Height of the caption above the client area. A dialog's rect includes it, so client
    // coordinates start at rect.top + client_top.
    int client_top = 0;
    bool enabled = true;
    bool visible = false;
    bool topmost = false;
    LONG_PTR user_data = 0;
    // The answer a dialog procedure stores through DWLP_MSGRESULT, which call_window reads after
    // the procedure reports a message as handled.
    LONG_PTR msg_result = 0;
    DLGPROC proc = nullptr;
    bool modal = false;
    // Set by EndDialog. The dialog stays in the table until its modal loop sees this flag and the
    // caller of the loop destroys it.
    bool ended = false;
    bool message_box = false;
    // Set on the top-level window when it or one of its controls changes, and cleared by refresh
    // just before the backend gets a new view.
    bool dirty = false;
    INT_PTR result = 0;
    HBITMAP bitmap = nullptr;
    HICON icon = nullptr;
    // Copies of the images taken when they were set, which is what gets
    // drawn: the handles belong to whoever set them and may go first.
    std::shared_ptr<const gdi_bitmap> bitmap_copy;
    std::shared_ptr<const gdi_icon> icon_copy;
    HBITMAP own_bitmap = nullptr;  // loaded by the control itself; deleted with it
    std::vector<HWND> children;  // template order, which is the tab order
    HWND focus = nullptr;        // a dialog's focused control
    uint64_t z = 0;              // a dialog's place in its band: higher is nearer the top
};

namespace {

// A message sent from another thread, waiting for the owner to run it.
struct sent_message {
    // The sender and the receiving thread share this record through a shared_ptr. The result and
    // done fields are written and read under the receiving queue's lock.
    HWND window;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    LRESULT result = 0;
    bool done = false;
};

// Nobody waits for a posted message, so unlike a sent one it carries no result. A null window is
// allowed, and process_queue then takes the message off the queue without calling anything.
struct posted_message {
    HWND window;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
};

// One queue per thread, reachable by any thread that wants to send or post to it. The eventfd lets
// the owner wait for messages and for the backend's input in one wait, while the condition
// variable serves senders waiting for their answers.
struct thread_queue {
    std::mutex lock;
    std::condition_variable answered;
    std::deque<posted_message> posted;                 // guarded by lock
    std::deque<std::shared_ptr<sent_message>> sent;    // guarded by lock
    // Stays -1 when no eventfd could be made, and wake and drain then do nothing.
    int wake_fd = -1;

    // Non-blocking, so that drain returns at once when nobody has called wake. Close-on-exec keeps
    // the descriptor out of programs this process starts.
    thread_queue() { wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
    ~thread_queue()
    {
        if (wake_fd >= 0) ::close(wake_fd);
    }
    void wake()
    {
        // An eventfd adds up what is written to it, so three wakes before a read leave the counter
        // at 3 and the descriptor readable. The single read in drain sets it back to 0.
        uint64_t one = 1;
        if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
    }
    void drain()
    {
        uint64_t value = 0;
        if (wake_fd >= 0) (void)!::read(wake_fd, &value, sizeof value);
    }
};

// A desktop made by CreateDesktopW. The default desktop has no record here and is recognised by
// its handle alone.
struct desktop_object {
    HDESK handle = nullptr;
    std::u16string name;
    // Creating a desktop under a name that exists adds one and CloseDesktop takes one away; the
    // record goes when the count reaches 0.
    int references = 0;
};

// The manager's state. Lock order: state.lock, then a thread queue's lock.
struct manager_state {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<window>> windows;  // guarded by lock
    // Handles count upwards in steps of 4 and are not handed out again, so a handle kept after its
    // window was destroyed fails the lookup instead of reaching a newer window. Starting above 0
    // also keeps the null handle out of the table.
    uintptr_t next_handle = 0x10000;                                   // guarded by lock
    uint64_t next_z = 1;                                               // guarded by lock
    std::map<DWORD, std::shared_ptr<thread_queue>> queues;             // guarded by lock
    std::vector<desktop_object> desktops;                              // guarded by lock
    // A thread without an entry is on the default desktop.
    std::map<DWORD, HDESK> thread_desktops;                            // guarded by lock
    // Null until the first switch, and read as the default desktop while it is null.
    HDESK input_desktop = nullptr;                                     // guarded by lock
    uintptr_t next_desktop = 0x100;                                    // guarded by lock
    HWND desktop_window = nullptr;                                     // guarded by lock
    HWND foreground = nullptr;                                         // guarded by lock
    HWND active = nullptr;                                             // guarded by lock
    DWORD foreground_lock_timeout = 200000;                            // guarded by lock
    std::shared_ptr<const gdi_bitmap> wallpaper;                       // guarded by lock

    std::mutex backend_lock;  // taken before lock, never inside it
    std::unique_ptr<backend> chosen;   // guarded by backend_lock
    std::string chosen_for;            // guarded by backend_lock: the selection it was chosen for
};

manager_state& state()
{
    // The first call builds the state, and C++ makes that initialisation safe between threads. The
    // object is deliberately not deleted.
    static manager_state* instance = new manager_state;  // outlives static destructors that close windows
    return *instance;
}

// Handles of created desktops start at 0x100 and rise by 0x10, so they cannot collide with this
// one.
HDESK const default_desktop = reinterpret_cast<HDESK>(uintptr_t{0x10});

// The caller must hold state().lock. The mutex is not recursive, so code already inside the lock
// has to use this form and not find. An unknown or null handle gives a null pointer.
std::shared_ptr<window> find_locked(HWND handle)
{
    auto& s = state();
    auto it = s.windows.find(reinterpret_cast<uintptr_t>(handle));
    return it == s.windows.end() ? nullptr : it->second;
}

// The lock is released on return. The pointer keeps the record alive, but the window may leave the
// table at any moment, and its changeable fields need the lock again.
std::shared_ptr<window> find(HWND handle)
{
    std::lock_guard<std::mutex> guard(state().lock);
    return find_locked(handle);
}

std::shared_ptr<window> find_or_fail(HWND handle)
{
    auto w = find(handle);
    if (!w) set_last_error(ERROR_INVALID_WINDOW_HANDLE);
    return w;
}

// Makes the queue on first use, so a message can be queued for a thread that has not entered a
// loop yet. It takes state().lock itself and must not be called with that lock held. The returned
// shared_ptr can be used after the lock is released, because the queue is a separate object with
// its own lock.
std::shared_ptr<thread_queue> queue_of(DWORD thread)
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto& q = s.queues[thread];
    if (!q) q = std::make_shared<thread_queue>();
    return q;
}

// The top-level window a window belongs to (itself for a dialog).
HWND top_of_locked(const window& w)
{
    // Dialogs are top-level even when they have an owner, so their parent field is not followed.
    // For a control, parent is the dialog it sits in.
    if (w.what == kind::dialog || w.what == kind::desktop) return w.handle;
    return w.parent;
}

void mark_dirty_locked(const window& w)
{
    // The flag goes on the top-level window because the backend is given whole dialogs, not single
    // controls.
    auto top = find_locked(top_of_locked(w));
    if (top) top->dirty = true;
}

}  // namespace

// Runs a window's procedure on the calling thread.
LRESULT call_window(HWND handle, UINT message, WPARAM wparam, LPARAM lparam);

// ---- Backend choice --------------------------------------------------------

namespace {

// The environment variable wins over the registry value, and an empty one counts as unset. With
// neither, the answer is "auto".
std::string selection()
{
    const char* env = std::getenv("WQ_UI_BACKEND");
    if (env && *env) return env;
    std::u16string value;
    if (registry::read_string(registry::root_key::local_machine, ui_settings_key, ui_backend_value, value) ==
            ERROR_SUCCESS &&
        !value.empty())
        return to_utf8(value);
    return "auto";
}

// A backend asked for by name gets no fallback: when it cannot be made the result is null, as it
// is for an unknown name. "auto" tries X11 first, then the terminal, and takes the scripted
// backend only when a script was given.
std::unique_ptr<backend> choose(const std::string& wanted)
{
    if (wanted == "x11") return make_x11_backend();
    if (wanted == "terminal") return make_terminal_backend();
    if (wanted == "scripted") return make_scripted_backend();
    if (wanted != "auto") return nullptr;
    if (auto b = make_x11_backend()) return b;
    if (auto b = make_terminal_backend()) return b;
    if (script_given()) return make_scripted_backend();
    return nullptr;
}

// The desktop window does not count, since it is made on request and stays in the table. A created
// desktop counts even with no dialog on it, because the backend holds something for it too. Takes
// state().lock, so callers must not hold it.
bool anything_alive()
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto& [handle, w] : s.windows)
        if (w->what != kind::desktop) return true;
    return !s.desktops.empty();
}

// What a backend is chosen for: the selection, the display, the script and
// the terminal of the prompts.
std::string selection_key(const std::string& wanted)
{
    const char* display = std::getenv("DISPLAY");
    // The parts are joined with bars so that a change in any of them changes the key. With "auto",
    // display ":0" and no script, the key is "auto|:0||" followed by the terminal key.
    return wanted + "|" + (display ? display : "") + "|" + (script_given() ? "s" : "") + "|" + given_terminal_key();
}

}  // namespace

// Drops a backend whose selection has changed while nothing is alive, without choosing a new one;
// the next current_backend call does that. A backend with a dialog or a desktop on it is kept
// whatever the settings say.
void forget_idle_backend()
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.backend_lock);
    if (s.chosen && s.chosen_for != selection_key(selection()) && !anything_alive()) {
        s.chosen.reset();
        s.chosen_for.clear();
    }
}

// The backend in use; chosen again when nothing is shown and the selection
// (environment, setting, script) may have changed.
backend* current_backend()
{
    // Takes backend_lock first and state().lock inside anything_alive, so calling this with
    // state().lock held would break the lock order and block on the same mutex. Functions here
    // therefore finish their locked block before they ask for the backend.
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.backend_lock);
    std::string wanted = selection();
    std::string key = selection_key(wanted);
    // Three cases lead to a new choice: there is no backend yet, the key differs, or the backend
    // reports itself lost. The last two wait until nothing is alive, because open dialogs were
    // given to the old backend.
    if (!s.chosen || ((key != s.chosen_for || s.chosen->lost()) && !anything_alive())) {
        if (s.chosen && anything_alive()) return s.chosen.get();
        s.chosen.reset();
        s.chosen = choose(wanted);
        // The key is stored even when choose returned null. With no backend the condition above
        // holds again, so the next call makes a new attempt.
        s.chosen_for = key;
    }
    if (!s.chosen) set_last_error(ERROR_NOT_SUPPORTED);
    return s.chosen.get();
}

// ---- Views -----------------------------------------------------------------

namespace {

// Copies the pixels so that drawing does not depend on the handle afterwards. A null handle, or
// one get_object refuses, gives a null copy and its fields are not read.
std::shared_ptr<const gdi_bitmap> copy_bitmap(HBITMAP bitmap)
{
    BITMAP info{};
    if (!bitmap || !get_object(bitmap, info)) return nullptr;
    auto copy = std::make_shared<gdi_bitmap>();
    copy->width = bitmap->width;
    copy->height = bitmap->height;
    copy->pixels = bitmap->pixels;
    return copy;
}

// The icon is the one being set now, so it is alive.
std::shared_ptr<const gdi_icon> copy_icon(HICON icon)
{
    if (!icon) return nullptr;
    auto copy = std::make_shared<gdi_icon>();
    copy->width = icon->width;
    copy->height = icon->height;
    copy->pixels = icon->pixels;
    return copy;
}

// Finds the first button in template order whose type bits are exactly BS_DEFPUSHBUTTON.
// BS_TYPEMASK is needed because the button types are numbers in the low bits and not separate
// flags.
HWND default_button_locked(const window& dialog)
{
    for (HWND c : dialog.children) {
        auto w = find_locked(c);
        if (w && w->what == kind::button && (w->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) return c;
    }
    return nullptr;
}

}  // namespace

// Builds a full snapshot under one hold of the lock, so the backend can draw without locking and
// without seeing half of a change. A handle that is gone or is not a dialog gives the view in its
// default state. Images are shared through their copies, not duplicated per view.
dialog_view view_of(HWND dialog)
{
    dialog_view view;
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto d = find_locked(dialog);
    if (!d || d->what != kind::dialog) return view;
    view.handle = dialog;
    view.caption = d->text;
    view.rect = d->rect;
    view.client_top = d->client_top;
    view.visible = d->visible;
    view.ended = d->ended;
    view.topmost = d->topmost;
    view.message_box = d->message_box;
    view.foreground = s.foreground == dialog;
    view.on_private_desktop = d->desktop && d->desktop != default_desktop;
    // The focused push button is the default one while it has the focus.
    auto focused = find_locked(d->focus);
    // With the focus on a button, that button is drawn as the default whatever its style says.
    // With the focus in an edit, or nowhere, the mark returns to the button with BS_DEFPUSHBUTTON.
    HWND def = focused && focused->what == kind::button ? d->focus : default_button_locked(*d);
    for (HWND c : d->children) {
        auto w = find_locked(c);
        if (!w) continue;
        control_view v;
        v.handle = c;
        v.what = w->what;
        v.id = w->id;
        v.style = w->style;
        v.rect = w->rect;
        v.enabled = w->enabled;
        v.visible = w->visible;
        v.focused = d->focus == c;
        v.is_default = c == def;
        if (w->what == kind::edit) {
            v.password = (w->style & ES_PASSWORD) != 0;
            v.text_length = w->secret.size();
            v.caret = w->caret;
            // A password edit passes its length and caret but not its characters, so the text of
            // such a field does not spread into views held by the backend.
            if (!v.password) v.text.assign(w->secret.begin(), w->secret.end());
        } else {
            v.text = w->text;
            v.text_length = w->text.size();
        }
        v.bitmap = w->bitmap_copy;
        v.icon = w->icon_copy;
        view.controls.push_back(std::move(v));
    }
    return view;
}

// The shared_ptr lets a backend finish drawing the old picture even if SystemParametersInfoW
// replaces it meanwhile.
std::shared_ptr<const gdi_bitmap> current_wallpaper()
{
    std::lock_guard<std::mutex> guard(state().lock);
    return state().wallpaper;
}

// Takes state().lock itself. An unknown handle gives an empty name and no error.
std::u16string desktop_name(HDESK desktop)
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (desktop == default_desktop) return u"Default";
    for (auto& d : s.desktops)
        if (d.handle == desktop) return d.name;
    return u"";
}

// ---- Text helpers -----------------------------------------------------------

std::u16string strip_mnemonic(std::u16string_view text)
{
    std::u16string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'&') {
            if (i + 1 < text.size() && text[i + 1] == u'&') out.push_back(u'&'), ++i;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// Breaks text at line feeds first and then at spaces, adding words to a line as long as its
// measured width fits. With width 10 and one unit per character, "hello big world" gives "hello
// big" (9) and "world", since all three words would need 15. The unit is whatever measure returns:
// it only has to match width.
std::vector<std::u16string> wrap_text(std::u16string_view text, int width,
                                      const std::function<int(std::u16string_view)>& measure)
{
    std::vector<std::u16string> lines;
    size_t start = 0;
    // The test is <= so that empty text, or text ending in a line feed, still runs once more and
    // yields an empty line. "a\n" therefore gives two lines and an empty message one.
    while (start <= text.size()) {
        size_t end = text.find(u'\n', start);
        std::u16string_view para = text.substr(start, end == std::u16string_view::npos ? text.size() - start : end - start);
        // Removes the carriage return of a CR LF pair, which would otherwise be measured and drawn
        // as part of the last word.
        if (!para.empty() && para.back() == u'\r') para.remove_suffix(1);
        std::u16string line;
        size_t i = 0;
        if (para.empty()) lines.emplace_back();
        while (i < para.size()) {
            size_t word_end = para.find(u' ', i);
            if (word_end == std::u16string_view::npos) word_end = para.size();
            std::u16string candidate = line.empty() ? std::u16string(para.substr(i, word_end - i))
                                                    : line + u" " + std::u16string(para.substr(i, word_end - i));
            // The check needs a line that already holds something, so a word wider than the limit
            // is put on a line of its own, uncut, and the loop still moves forward.
            if (!line.empty() && measure(candidate) > width) {
                lines.push_back(line);
                line = std::u16string(para.substr(i, word_end - i));
            } else {
                line = candidate;
            }
            // Steps over the one space that ended the word. At the last word i becomes
            // para.size(), which ends the loop.
            i = word_end < para.size() ? word_end + 1 : word_end;
        }
        if (!line.empty()) lines.push_back(line);
        if (end == std::u16string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// ---- Sending and posting -------------------------------------------------------

namespace {

// Runs what other threads sent to this one, then one posted message;
// answers whether anything ran.
bool process_queue(thread_queue& q)
{
    bool any = false;
    for (;;) {
        std::shared_ptr<sent_message> sent;
        {
            std::lock_guard<std::mutex> guard(q.lock);
            // The queue lock is held just long enough to take one message. The window procedure
            // runs without it, since it may send or post and so need this same lock.
            if (q.sent.empty()) break;
            sent = q.sent.front();
            q.sent.pop_front();
        }
        LRESULT r = call_window(sent->window, sent->message, sent->wparam, sent->lparam);
        {
            std::lock_guard<std::mutex> guard(q.lock);
            sent->result = r;
            // Set even when the window has been destroyed in the meantime: call_window then
            // answers 0, and the sender is released all the same.
            sent->done = true;
        }
        // Wakes all waiting senders, as they share one condition variable; each tests the done
        // flag of its own message.
        q.answered.notify_all();
        any = true;
    }
    posted_message posted{};
    {
        std::lock_guard<std::mutex> guard(q.lock);
        if (q.posted.empty()) return any;
        posted = q.posted.front();
        q.posted.pop_front();
    }
    if (posted.window) call_window(posted.window, posted.message, posted.wparam, posted.lparam);
    return true;
}

// Lets run_modal check once more, after drawing and before it waits, whether messages arrived.
bool queue_empty(thread_queue& q)
{
    std::lock_guard<std::mutex> guard(q.lock);
    return q.sent.empty() && q.posted.empty();
}

}  // namespace

}  // namespace ui_detail

using namespace ui_detail;

// Runs the window's procedure on the thread that owns the window: directly when that is the
// caller, otherwise through the owner's queue while the caller waits for the answer. The caller
// must not hold state().lock, because the procedures take it. An unknown handle gives 0 with the
// last error set.
LRESULT SendMessageW(HWND handle, UINT message, WPARAM wparam, LPARAM lparam)
{
    auto w = find_or_fail(handle);
    if (!w) return 0;
    DWORD owner = 0;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        owner = w->thread;
    }
    if (owner == 0 || owner == current_thread_id()) return call_window(handle, message, wparam, lparam);
    auto q = queue_of(owner);
    // Shared with the queue, so the record stays valid for both sides whichever lets go of it
    // first.
    auto sent = std::make_shared<sent_message>(sent_message{handle, message, wparam, lparam});
    std::unique_lock<std::mutex> guard(q->lock);
    q->sent.push_back(sent);
    q->wake();
    // Waiting releases the queue lock, which the owner needs to take the message and store the
    // answer. The test of done covers wakeups meant for another sender and an answer that came
    // before the wait began.
    q->answered.wait(guard, [&] { return sent->done; });
    return sent->result;
}

// A null handle posts to the calling thread's own queue, and so does a window with no owning
// thread, such as the desktop window. The call returns once the message is queued, so anything
// lparam points to must stay valid until the owner runs it.
BOOL PostMessageW(HWND handle, UINT message, WPARAM wparam, LPARAM lparam)
{
    DWORD owner = current_thread_id();
    if (handle) {
        auto w = find_or_fail(handle);
        if (!w) return 0;
        std::lock_guard<std::mutex> guard(state().lock);
        owner = w->thread ? w->thread : owner;
    }
    auto q = queue_of(owner);
    {
        std::lock_guard<std::mutex> guard(q->lock);
        q->posted.push_back(posted_message{handle, message, wparam, lparam});
    }
    // The wake comes after the push: a loop that sees the eventfd readable then finds the message
    // already in the queue.
    q->wake();
    return 1;
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam)
{
    HWND item = GetDlgItem(dialog, id);
    return item ? SendMessageW(item, message, wparam, lparam) : 0;
}

// ---- Window lookups ------------------------------------------------------------

BOOL IsWindow(HWND handle) { return find(handle) ? 1 : 0; }

// Searches the dialog's children in template order and returns the first with this id, so with
// duplicate ids the later controls are out of reach. It takes state().lock, and it sets a
// different error for a bad dialog than for a missing control.
HWND GetDlgItem(HWND dialog, int id)
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto d = find_locked(dialog);
    if (!d) {
        set_last_error(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    for (HWND c : d->children) {
        auto w = find_locked(c);
        if (w && w->id == id) return c;
    }
    set_last_error(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

int GetDlgCtrlID(HWND control)
{
    auto w = find_or_fail(control);
    if (!w) return 0;
    std::lock_guard<std::mutex> guard(state().lock);
    return w->id;
}

HWND GetParent(HWND handle)
{
    auto w = find_or_fail(handle);
    if (!w) return nullptr;
    std::lock_guard<std::mutex> guard(state().lock);
    return w->parent;
}

// Relations work on two lists. For a control, the siblings are its dialog's children in template
// order; for a dialog, they are the visible dialogs in z order. The owner is given for dialogs
// only, and the first child is the front of the children list.
HWND GetWindow(HWND handle, UINT relation)
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto w = find_locked(handle);
    if (!w) {
        set_last_error(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (relation == GW_OWNER) return w->what == kind::dialog ? w->parent : nullptr;
    if (relation == GW_CHILD) return w->children.empty() ? nullptr : w->children.front();
    if (w->what == kind::dialog || w->what == kind::desktop) {
        // The top-level windows in z order: topmost ones first, then the
        // others, each band with the window raised last at its top.
        if (w->what == kind::desktop) return nullptr;
        // The list is built for each call, because z is a number stored in each window and no
        // sorted list is kept. Hidden dialogs are left out, so asking for the neighbour of a
        // hidden dialog gives null.
        std::vector<std::shared_ptr<window>> tops;
        for (auto& [h, x] : s.windows)
            if (x->what == kind::dialog && x->visible) tops.push_back(x);
        std::stable_sort(tops.begin(), tops.end(), [&](const auto& a, const auto& b) {
            // Topmost comes before z: a topmost dialog with z 3 is listed ahead of an ordinary one
            // with z 9.
            if (a->topmost != b->topmost) return a->topmost;
            return a->z > b->z;
        });
        auto at = std::find(tops.begin(), tops.end(), w);
        if (relation == GW_HWNDFIRST) return tops.empty() ? nullptr : tops.front()->handle;
        if (relation == GW_HWNDLAST) return tops.empty() ? nullptr : tops.back()->handle;
        if (at == tops.end()) return nullptr;
        if (relation == GW_HWNDPREV) return at == tops.begin() ? nullptr : (*(at - 1))->handle;
        if (relation == GW_HWNDNEXT) return at + 1 == tops.end() ? nullptr : (*(at + 1))->handle;
        return nullptr;
    }
    auto parent = find_locked(w->parent);
    if (!parent) return nullptr;
    auto& list = parent->children;
    auto at = std::find(list.begin(), list.end(), handle);
    if (relation == GW_HWNDFIRST) return list.front();
    if (relation == GW_HWNDLAST) return list.back();
    if (relation == GW_HWNDPREV) return at == list.begin() ? nullptr : *(at - 1);
    if (relation == GW_HWNDNEXT) return at + 1 == list.end() ? nullptr : *(at + 1);
    return nullptr;
}

HWND GetDesktopWindow()
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // Made on the first request and kept in the table, so that ordinary lookups find it. Its
    // thread stays 0, and code that counts windows or checks for live ones skips it by its kind.
    if (!s.desktop_window) {
        auto w = std::make_shared<window>();
        w->handle = reinterpret_cast<HWND>(s.next_handle);
        s.next_handle += 4;
        w->what = kind::desktop;
        w->visible = true;
        s.windows.emplace(reinterpret_cast<uintptr_t>(w->handle), w);
        s.desktop_window = w->handle;
    }
    return s.desktop_window;
}

DWORD GetCurrentThreadId() { return current_thread_id(); }

DWORD GetWindowThreadProcessId(HWND handle, DWORD* process_id)
{
    // Uses find and sets the error itself because the process id has to be zeroed as well on
    // failure. A known window reports this process's id, since the table holds windows of this
    // process alone.
    auto w = find(handle);
    if (!w) {
        set_last_error(ERROR_INVALID_WINDOW_HANDLE);
        if (process_id) *process_id = 0;
        return 0;
    }
    if (process_id) *process_id = current_process_id();
    std::lock_guard<std::mutex> guard(state().lock);
    return w->thread;
}

// Copies at most count - 1 characters and ends them with a zero: "Button" into a buffer of 4 gives
// "But" and returns 3. The two numbered names are the classes Windows uses for the desktop and for
// dialogs.
int GetClassNameW(HWND handle, char16_t* buffer, int count)
{
    auto w = find_or_fail(handle);
    if (!w || !buffer || count <= 0) return 0;
    std::u16string_view name;
    switch (w->what) {
        case kind::desktop: name = u"#32769"; break;
        case kind::dialog: name = u"#32770"; break;
        case kind::static_control: name = u"Static"; break;
        case kind::edit: name = u"Edit"; break;
        case kind::button: name = u"Button"; break;
        default: name = u"Window"; break;
    }
    size_t n = std::min(name.size(), static_cast<size_t>(count - 1));
    std::copy_n(name.data(), n, buffer);
    buffer[n] = 0;
    return static_cast<int>(n);
}

// Returns the previous value, which may well be 0. Changing style bits here does not touch the
// separate enabled and visible fields; EnableWindow and ShowWindow are what keep both in step.
LONG_PTR SetWindowLongPtrW(HWND handle, int index, LONG_PTR value)
{
    auto w = find_or_fail(handle);
    if (!w) return 0;
    std::lock_guard<std::mutex> guard(state().lock);
    LONG_PTR previous = 0;
    switch (index) {
        case GWLP_USERDATA: previous = w->user_data; w->user_data = value; break;
        case DWLP_MSGRESULT:
            if (w->what != kind::dialog) break;
            previous = w->msg_result;
            w->msg_result = value;
            break;
        case GWL_STYLE: previous = w->style; w->style = static_cast<DWORD>(value); break;
        case GWL_EXSTYLE: previous = w->ex_style; w->ex_style = static_cast<DWORD>(value); break;
        case GWLP_ID: previous = w->id; w->id = static_cast<int>(value); break;
        default: set_last_error(ERROR_INVALID_PARAMETER); return 0;
    }
    // Clears the last error so that a caller who gets 0 can tell an old value of 0 from a failure.
    set_last_error(ERROR_SUCCESS);
    return previous;
}

LONG_PTR GetWindowLongPtrW(HWND handle, int index)
{
    auto w = find_or_fail(handle);
    if (!w) return 0;
    std::lock_guard<std::mutex> guard(state().lock);
    switch (index) {
        case GWLP_USERDATA: return w->user_data;
        case DWLP_MSGRESULT: return w->what == kind::dialog ? w->msg_result : 0;
        case GWL_STYLE: return w->style;
        case GWL_EXSTYLE: return w->ex_style;
        case GWLP_ID: return w->id;
        default: set_last_error(ERROR_INVALID_PARAMETER); return 0;
    }
}

// ---- Geometry and state -----------------------------------------------------------

namespace {

// Falls back to 1024 by 768 when there is no backend. It asks for the backend, so it has to be
// called without state().lock.
void screen_rect(RECT& r)
{
    int width = 1024, height = 768;
    if (backend* b = current_backend()) b->screen_size(width, height);
    r = RECT{0, 0, width, height};
}

// The screen origin of a window's client area.
bool client_origin_locked(const window& w, POINT& origin)
{
    if (w.what == kind::desktop) {
        origin = POINT{0, 0};
        return true;
    }
    if (w.what == kind::dialog) {
        // A dialog's rect is in screen coordinates and includes the caption, which is why
        // client_top is added.
        origin = POINT{w.rect.left, w.rect.top + w.client_top};
        return true;
    }
    auto parent = find_locked(w.parent);
    if (!parent) return false;
    // A control's rect is relative to its dialog's client area. For a dialog at (100, 50) with a
    // client_top of 20, a control at (10, 30) has its origin at (110, 100).
    origin = POINT{parent->rect.left + w.rect.left, parent->rect.top + parent->client_top + w.rect.top};
    return true;
}

}  // namespace

BOOL GetWindowRect(HWND handle, RECT* rect)
{
    auto w = find_or_fail(handle);
    if (!w || !rect) return 0;
    // Handled before the lock is taken, because screen_rect needs the backend and with it
    // backend_lock, which must come first.
    if (w->what == kind::desktop) {
        screen_rect(*rect);
        return 1;
    }
    std::lock_guard<std::mutex> guard(state().lock);
    POINT origin{};
    if (w->what == kind::dialog) {
        *rect = w->rect;
        return 1;
    }
    if (!client_origin_locked(*w, origin)) return 0;
    *rect = RECT{origin.x, origin.y, origin.x + (w->rect.right - w->rect.left), origin.y + (w->rect.bottom - w->rect.top)};
    return 1;
}

// The result starts at (0, 0) and gives just the size. A dialog's caption is taken off its height,
// and the result is held at 0 when the dialog is lower than its caption.
BOOL GetClientRect(HWND handle, RECT* rect)
{
    auto w = find_or_fail(handle);
    if (!w || !rect) return 0;
    if (w->what == kind::desktop) {
        screen_rect(*rect);
        return 1;
    }
    std::lock_guard<std::mutex> guard(state().lock);
    int width = w->rect.right - w->rect.left;
    int height = w->rect.bottom - w->rect.top - (w->what == kind::dialog ? w->client_top : 0);
    *rect = RECT{0, 0, width, std::max(0, height)};
    return 1;
}

namespace {

// Moves a point by the window's client origin, forth (+1) or back (-1).
BOOL shift_by_client_origin(HWND handle, POINT* point, int sign)
{
    auto w = find_or_fail(handle);
    if (!w || !point) return 0;
    std::lock_guard<std::mutex> guard(state().lock);
    POINT origin{};
    if (!client_origin_locked(*w, origin)) return 0;
    point->x += sign * origin.x;
    point->y += sign * origin.y;
    return 1;
}

}  // namespace

BOOL ScreenToClient(HWND handle, POINT* point) { return shift_by_client_origin(handle, point, -1); }

BOOL ClientToScreen(HWND handle, POINT* point) { return shift_by_client_origin(handle, point, 1); }

// Applies move, size and z order in one locked step, then shows or hides the window and reports
// the final position. The NOMOVE, NOSIZE and NOZORDER flags each switch off one part. The desktop
// window is refused.
BOOL SetWindowPos(HWND handle, HWND insert_after, int x, int y, int cx, int cy, UINT flags)
{
    auto w = find_or_fail(handle);
    if (!w || w->what == kind::desktop) return 0;
    WINDOWPOS pos{handle, insert_after, x, y, cx, cy, flags};
    bool show = false, hide = false;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        if (!(flags & SWP_NOMOVE)) {
            // The old size is taken before the rectangle is replaced, so a move alone keeps it.
            // The size step after this works from the new left and top.
            int width = w->rect.right - w->rect.left, height = w->rect.bottom - w->rect.top;
            w->rect = RECT{x, y, x + width, y + height};
        }
        if (!(flags & SWP_NOSIZE)) {
            w->rect.right = w->rect.left + std::max(0, cx);
            w->rect.bottom = w->rect.top + std::max(0, cy);
        }
        if (!(flags & SWP_NOZORDER) && w->what == kind::dialog) {
            if (insert_after == HWND_TOPMOST) w->topmost = true;
            else if (insert_after == HWND_NOTOPMOST) w->topmost = false;
            // The three special values raise the dialog to the top of its band with a fresh z. Any
            // other insert_after leaves the order as it is.
            if (insert_after == HWND_TOPMOST || insert_after == HWND_NOTOPMOST || insert_after == HWND_TOP)
                w->z = state().next_z++;
        }
        // Noted under the lock and carried out after it, because ShowWindow takes the same lock
        // and sends messages.
        show = (flags & SWP_SHOWWINDOW) && !w->visible;
        hide = (flags & SWP_HIDEWINDOW) && w->visible;
        pos.x = w->rect.left;
        pos.y = w->rect.top;
        pos.cx = w->rect.right - w->rect.left;
        pos.cy = w->rect.bottom - w->rect.top;
        mark_dirty_locked(*w);
    }
    if (show) ShowWindow(handle, SW_SHOW);
    if (hide) ShowWindow(handle, SW_HIDE);
    // The record is on the stack. That works because SendMessageW returns after the procedure has
    // run, even when the window belongs to another thread.
    SendMessageW(handle, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
    return 1;
}

// Returns whether the window was disabled before, not whether the call worked. modal_from_template
// relies on this to give the owner back in the state it had.
BOOL EnableWindow(HWND handle, BOOL enable)
{
    auto w = find_or_fail(handle);
    if (!w) return 0;
    bool was_disabled = false, changed = false;
    HWND focus_loss = nullptr;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        was_disabled = !w->enabled;
        changed = w->enabled != (enable != 0);
        w->enabled = enable != 0;
        if (w->enabled) w->style &= ~WS_DISABLED;
        else w->style |= WS_DISABLED;
        mark_dirty_locked(*w);
        // A control that loses its enabling loses the focus as well.
        auto top = find_locked(top_of_locked(*w));
        if (!w->enabled && top && top->focus == handle) focus_loss = handle;
    }
    // WM_ENABLE goes out only on a real change, and outside the lock, since the window's procedure
    // takes the lock itself.
    if (changed) SendMessageW(handle, WM_ENABLE, enable ? 1 : 0, 0);
    if (focus_loss) {
        std::lock_guard<std::mutex> guard(state().lock);
        auto top = find_locked(top_of_locked(*w));
        // The WM_ENABLE handler may already have moved the focus to another control, so it is
        // cleared only if it is still on this one.
        if (top && top->focus == focus_loss) top->focus = nullptr;
    }
    return was_disabled ? 1 : 0;
}

BOOL IsWindowEnabled(HWND handle)
{
    auto w = find_or_fail(handle);
    if (!w) return 0;
    std::lock_guard<std::mutex> guard(state().lock);
    return w->enabled ? 1 : 0;
}

// Returns whether the window was visible before. SW_HIDE hides and every other command shows, and
// the WS_VISIBLE bit follows the visible field.
BOOL ShowWindow(HWND handle, int command)
{
    auto w = find_or_fail(handle);
    if (!w) return 0;
    bool was = false, now = command != SW_HIDE;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        was = w->visible;
        w->visible = now;
        if (now) w->style |= WS_VISIBLE;
        else w->style &= ~WS_VISIBLE;
        mark_dirty_locked(*w);
    }
    if (was != now) SendMessageW(handle, WM_SHOWWINDOW, now ? 1 : 0, 0);
    if (!now && w->what == kind::dialog) {
        // A hidden dialog is sent to the backend at once, so it disappears even if its thread does
        // not run a loop soon. Showing leaves the drawing to the next refresh, through the dirty
        // flag.
        if (backend* b = current_backend()) b->update(view_of(handle));
    }
    return was ? 1 : 0;
}

BOOL IsWindowVisible(HWND handle)
{
    auto w = find_or_fail(handle);
    if (!w) return 0;
    std::lock_guard<std::mutex> guard(state().lock);
    return w->visible ? 1 : 0;
}

// ---- Focus, activation, foreground --------------------------------------------------

HWND GetFocus()
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    DWORD me = current_thread_id();
    auto active = find_locked(s.active);
    if (active && active->thread == me && active->focus) return active->focus;
    for (auto& [h, w] : s.windows)
        if (w->what == kind::dialog && w->thread == me && w->focus && w->handle == s.foreground) return w->focus;
    return active && active->thread == me ? active->handle : nullptr;
}

// Records the focus in the control's dialog and then tells the old and the new control, in that
// order. It returns the control that had the focus before, or null, which also stands for a null
// or unknown handle.
HWND SetFocus(HWND handle)
{
    if (!handle) return nullptr;
    auto w = find_or_fail(handle);
    if (!w) return nullptr;
    HWND previous = nullptr;
    HWND top_handle = nullptr;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        if (w->what == kind::desktop) return nullptr;
        top_handle = top_of_locked(*w);
        auto top = find_locked(top_handle);
        if (!top) return nullptr;
        previous = top->focus;
        if (w->what == kind::dialog) return previous;  // a dialog keeps the focus in its controls
        // Setting the focus where it already is sends no messages, so a handler that sets it again
        // does not cause another round of notifications.
        if (previous == handle) return previous;
        top->focus = handle;
        top->dirty = true;
        // The dialog becomes the active one as well, which lets GetFocus find this control.
        state().active = top_handle;
    }
    // Both messages are sent after the lock is released and the new focus is stored, so an edit's
    // EN_KILLFOCUS handler already sees the new control in GetFocus.
    if (previous) SendMessageW(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(handle), 0);
    SendMessageW(handle, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    return previous;
}

HWND SetActiveWindow(HWND handle)
{
    auto w = find_or_fail(handle);
    if (!w) return nullptr;
    std::lock_guard<std::mutex> guard(state().lock);
    HWND previous = state().active;
    state().active = top_of_locked(*w);
    return previous;
}

HWND GetActiveWindow()
{
    std::lock_guard<std::mutex> guard(state().lock);
    return state().active;
}

// Makes the window's dialog both foreground and active and raises it within its band.
BOOL SetForegroundWindow(HWND handle)
{
    auto w = find_or_fail(handle);
    if (!w) return 0;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        HWND top = top_of_locked(*w);
        if (state().foreground != top) {
            // The dialog that loses the foreground needs drawing again too, because its view
            // carries a foreground flag.
            if (auto old = find_locked(state().foreground)) old->dirty = true;
        }
        state().foreground = top;
        state().active = top;
        if (auto t = find_locked(top)) t->z = state().next_z++;
        mark_dirty_locked(*w);
    }
    return 1;
}

HWND GetForegroundWindow()
{
    std::lock_guard<std::mutex> guard(state().lock);
    // Clears a handle that is no longer in the table, so callers do not get a window that is gone.
    if (state().foreground && !find_locked(state().foreground)) state().foreground = nullptr;
    return state().foreground;
}

BOOL BringWindowToTop(HWND handle)
{
    auto w = find_or_fail(handle);
    if (!w) return 0;
    std::lock_guard<std::mutex> guard(state().lock);
    if (auto t = find_locked(top_of_locked(*w))) t->z = state().next_z++;
    mark_dirty_locked(*w);
    return 1;
}

BOOL AttachThreadInput(DWORD attach, DWORD attach_to, BOOL)
{
    // One input state serves every thread here, so attaching changes nothing;
    // like Windows it refuses a thread attached to itself or to none.
    if (attach == 0 || attach_to == 0 || attach == attach_to) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return 1;
}

// ---- Built-in controls and the default dialog procedure -----------------------------

namespace {

// count includes the terminating zero, as in WM_GETTEXT: "hello" with a count of 5 copies "hell"
// and returns 4. A null buffer or a count of 0 writes nothing; otherwise the result ends with a
// zero.
size_t copy_text_out(const char16_t* text, size_t length, WPARAM count, LPARAM buffer)
{
    auto* out = reinterpret_cast<char16_t*>(buffer);
    if (!out || count == 0) return 0;
    size_t n = std::min(length, static_cast<size_t>(count - 1));
    std::copy_n(text, n, out);
    out[n] = 0;
    return n;
}

// Reads the parent and the id under the lock and sends after releasing it, because the dialog's
// procedure usually calls back into functions that take the lock. The id goes in the low word of
// wparam and the code in the high word.
void notify_parent(HWND control, WORD code)
{
    HWND parent = nullptr;
    int id = 0;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        auto w = find_locked(control);
        if (!w) return;
        parent = w->parent;
        id = w->id;
    }
    if (parent) SendMessageW(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), code), reinterpret_cast<LPARAM>(control));
}

// The text messages shared by statics, buttons and dialogs. Sets handled to false for other
// messages, so the caller can go on with its own. Edits do not come here, since their text is in
// secret.
LRESULT text_message(window& w, UINT message, WPARAM wparam, LPARAM lparam, bool& handled)
{
    handled = true;
    std::lock_guard<std::mutex> guard(state().lock);
    switch (message) {
        case WM_SETTEXT: {
            auto* text = reinterpret_cast<const char16_t*>(lparam);
            w.text = text ? std::u16string(text) : std::u16string();
            mark_dirty_locked(w);
            return 1;
        }
        case WM_GETTEXT: return static_cast<LRESULT>(copy_text_out(w.text.data(), w.text.size(), wparam, lparam));
        case WM_GETTEXTLENGTH: return static_cast<LRESULT>(w.text.size());
        default: handled = false; return 0;
    }
}

// The text messages are tried first. text_message has released the lock by the time it returns, so
// taking it again here does not block.
LRESULT static_proc(window& w, UINT message, WPARAM wparam, LPARAM lparam)
{
    bool handled = false;
    LRESULT r = text_message(w, message, wparam, lparam, handled);
    if (handled) return r;
    std::lock_guard<std::mutex> guard(state().lock);
    if (message == STM_SETIMAGE) {
        mark_dirty_locked(w);
        if (wparam == IMAGE_BITMAP) {
            // The old handle is returned to the sender, who owns it. Only the private copy is
            // replaced along with it.
            HBITMAP previous = w.bitmap;
            w.bitmap = reinterpret_cast<HBITMAP>(lparam);
            w.bitmap_copy = copy_bitmap(w.bitmap);
            // A bitmap static takes the size of its image.
            BITMAP info{};
            if (w.bitmap && get_object(w.bitmap, info) && (w.style & SS_TYPEMASK) == SS_BITMAP) {
                // The top left corner stays and the other edges move: a 100 by 40 image at left 10
                // gives a right edge of 110. Other static types keep the size they were given.
                w.rect.right = w.rect.left + info.bmWidth;
                w.rect.bottom = w.rect.top + info.bmHeight;
            }
            return reinterpret_cast<LRESULT>(previous);
        }
        if (wparam == IMAGE_ICON) {
            HICON previous = w.icon;
            w.icon = reinterpret_cast<HICON>(lparam);
            w.icon_copy = copy_icon(w.icon);
            return reinterpret_cast<LRESULT>(previous);
        }
        return 0;
    }
    if (message == STM_GETIMAGE) {
        if (wparam == IMAGE_BITMAP) return reinterpret_cast<LRESULT>(w.bitmap);
        if (wparam == IMAGE_ICON) return reinterpret_cast<LRESULT>(w.icon);
    }
    return 0;
}

// Changes the text and caret under the lock and notes in changed whether the text differs, then
// sends the notifications after the locked block. Reading the text returns from inside the block,
// as nothing has to be reported.
LRESULT edit_proc(window& w, UINT message, WPARAM wparam, LPARAM lparam)
{
    bool changed = false;
    LRESULT result = 0;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        switch (message) {
            case WM_SETTEXT: {
                auto* text = reinterpret_cast<const char16_t*>(lparam);
                size_t n = text ? std::char_traits<char16_t>::length(text) : 0;
                locked_text fresh(text, text + n);
                // The old text moves into fresh and is released with it at the end of this case. A
                // null pointer has length 0 and so empties the edit.
                w.secret.swap(fresh);
                w.caret = w.secret.size();
                changed = true;
                result = 1;
                break;
            }
            case WM_GETTEXT:
                return static_cast<LRESULT>(copy_text_out(w.secret.data(), w.secret.size(), wparam, lparam));
            case WM_GETTEXTLENGTH: return static_cast<LRESULT>(w.secret.size());
            case WM_CHAR: {
                auto c = static_cast<char16_t>(wparam);
                if (c == u'\b') {
                    if (w.caret > 0) {
                        // Backspace removes the character before the caret and moves the caret
                        // back, while VK_DELETE below removes the one at the caret and leaves it
                        // in place.
                        w.secret.erase(w.secret.begin() + static_cast<ptrdiff_t>(w.caret - 1));
                        --w.caret;
                        changed = true;
                    }
                } else if (c >= 0x20 && c != 0x7F) {
                    if (w.secret.size() == w.secret.capacity()) {
                        // Grow in whole steps, so the old block is wiped once per step.
                        w.secret.reserve(std::max<size_t>(64, w.secret.capacity() * 2));
                    }
                    w.secret.insert(w.secret.begin() + static_cast<ptrdiff_t>(w.caret), c);
                    ++w.caret;
                    changed = true;
                }
                result = 0;
                break;
            }
            case WM_KEYDOWN:
                switch (wparam) {
                    case VK_LEFT: if (w.caret > 0) --w.caret; break;
                    case VK_RIGHT: if (w.caret < w.secret.size()) ++w.caret; break;
                    case VK_HOME: w.caret = 0; break;
                    case VK_END: w.caret = w.secret.size(); break;
                    case VK_DELETE:
                        if (w.caret < w.secret.size()) {
                            w.secret.erase(w.secret.begin() + static_cast<ptrdiff_t>(w.caret));
                            changed = true;
                        }
                        break;
                    default: break;
                }
                // Marked dirty without setting changed: the caret has to be redrawn even if the
                // text is the same, and EN_CHANGE is sent only for text.
                mark_dirty_locked(w);
                break;
            case EM_SETSEL: break;
            case WM_SETFOCUS:
            case WM_KILLFOCUS: break;
            default: return 0;
        }
        if (changed) mark_dirty_locked(w);
    }
    if (message == WM_SETFOCUS) notify_parent(w.handle, EN_SETFOCUS);
    if (message == WM_KILLFOCUS) notify_parent(w.handle, EN_KILLFOCUS);
    // EN_CHANGE is sent for text set by a program as well as for typed text, so a handler that
    // sets the same edit again needs its own way to stop.
    if (changed) notify_parent(w.handle, EN_CHANGE);
    return result;
}

// A button acts on BM_CLICK alone: the input functions turn mouse and keyboard presses into that
// message. A disabled button ignores it.
LRESULT button_proc(window& w, UINT message, WPARAM wparam, LPARAM lparam)
{
    bool handled = false;
    LRESULT r = text_message(w, message, wparam, lparam, handled);
    if (handled) return r;
    if (message == BM_CLICK) {
        bool enabled = false;
        {
            std::lock_guard<std::mutex> guard(state().lock);
            enabled = w.enabled;
        }
        if (enabled) notify_parent(w.handle, BN_CLICKED);
    }
    return 0;
}

// What the system's dialog procedure does with a message the dialog's own
// procedure left unhandled.
LRESULT default_dialog(window& d, UINT message, WPARAM wparam, LPARAM lparam)
{
    bool handled = false;
    LRESULT r = text_message(d, message, wparam, lparam, handled);
    if (handled) return r;
    switch (message) {
        case WM_SYSCOMMAND:
            // The low four bits are masked off because Windows uses them internally in this
            // message.
            if ((wparam & 0xFFF0) == SC_CLOSE) SendMessageW(d.handle, WM_CLOSE, 0, 0);
            return 0;
        case WM_CLOSE: {
            HWND cancel = nullptr;
            {
                std::lock_guard<std::mutex> guard(state().lock);
                for (HWND c : d.children) {
                    auto w = find_locked(c);
                    if (w && w->id == IDCANCEL) cancel = c;
                }
                auto w = find_locked(cancel);
                if (w && !w->enabled) return 0;  // a disabled Cancel button cannot close the dialog
            }
            // Sent even when the dialog has no Cancel button, with a null control handle, so the
            // procedure still learns that the user wants to close.
            SendMessageW(d.handle, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
            return 0;
        }
        case DM_GETDEFID: {
            std::lock_guard<std::mutex> guard(state().lock);
            HWND def = default_button_locked(d);
            auto w = find_locked(def);
            // Without a default button the answer is IDOK, so Enter still leads to a command.
            int id = w ? w->id : IDOK;
            return static_cast<LRESULT>(MAKELPARAM(static_cast<WORD>(id), static_cast<WORD>(DC_HASDEFID)));
        }
        case WM_NEXTDLGCTL: {
            if (lparam) SetFocus(reinterpret_cast<HWND>(wparam));
            return 0;
        }
        default: return 0;
    }
}

}  // namespace

// The shared_ptr in w keeps the record alive while the procedure runs, even if that procedure
// destroys its own window. No lock is held during the call, so a procedure can use any of the
// window functions.
LRESULT ui_detail::call_window(HWND handle, UINT message, WPARAM wparam, LPARAM lparam)
{
    auto w = find(handle);
    if (!w) {
        set_last_error(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    switch (w->what) {
        case kind::static_control: return static_proc(*w, message, wparam, lparam);
        case kind::edit: return edit_proc(*w, message, wparam, lparam);
        case kind::button: return button_proc(*w, message, wparam, lparam);
        case kind::dialog: {
            DLGPROC proc = nullptr;
            {
                std::lock_guard<std::mutex> guard(state().lock);
                proc = w->proc;
            }
            // A dialog procedure returns nonzero when it dealt with the message. Zero, or no
            // procedure at all, leads to default_dialog.
            INT_PTR handled = proc ? proc(handle, message, wparam, lparam) : 0;
            if (handled) {
                // Messages whose answer is the procedure's own value; for
                // the others a dialog procedure answers through DWLP_MSGRESULT.
                if (message == WM_INITDIALOG || message == WM_COMMAND || message == WM_SETTEXT ||
                    message == WM_GETTEXT || message == WM_GETTEXTLENGTH || message == DM_GETDEFID)
                    return handled;
                std::lock_guard<std::mutex> guard(state().lock);
                return w->msg_result ? w->msg_result : handled;
            }
            // The procedure may have destroyed the dialog and still returned 0, and the default
            // handling must not run on a window that has left the table.
            if (!find(handle)) return 0;
            return default_dialog(*w, message, wparam, lparam);
        }
        default: return 0;
    }
}

// ---- Text ---------------------------------------------------------------------------

int GetWindowTextLengthW(HWND handle)
{
    return static_cast<int>(SendMessageW(handle, WM_GETTEXTLENGTH, 0, 0));
}

int GetWindowTextW(HWND handle, char16_t* buffer, int count)
{
    if (!buffer || count <= 0) return 0;
    // Written first, so the caller has an empty string even when the window does not exist.
    buffer[0] = 0;
    return static_cast<int>(SendMessageW(handle, WM_GETTEXT, static_cast<WPARAM>(count), reinterpret_cast<LPARAM>(buffer)));
}

BOOL SetWindowTextW(HWND handle, const char16_t* text)
{
    return SendMessageW(handle, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? 1 : 0;
}

// ---- Dialog creation -----------------------------------------------------------------

namespace {

// Multiplies in 64 bits and rounds to the nearest whole number, halves away from zero: 7 * 6 / 4
// is 10.5 and gives 11, and -7 gives -11. The divisor must be positive.
int mul_div(int value, int multiplier, int divisor)
{
    return static_cast<int>((static_cast<int64_t>(value) * multiplier + (value >= 0 ? divisor / 2 : -divisor / 2)) /
                            divisor);
}

// Lowers ASCII letters only, so "BUTTON" and "Button" match while other characters stay as they
// are. An unknown class gives kind::other, a window that takes its place in the dialog but answers
// every message with 0.
kind kind_of_item(const dialog_item& item)
{
    if (item.window_class.is_ordinal) {
        switch (item.window_class.ordinal) {
            case dialog_class_button: return kind::button;
            case dialog_class_edit: return kind::edit;
            case dialog_class_static: return kind::static_control;
            default: return kind::other;
        }
    }
    std::u16string name;
    for (char16_t c : item.window_class.text) name.push_back(c < 0x80 ? static_cast<char16_t>(std::tolower(c)) : c);
    if (name == u"button") return kind::button;
    if (name == u"edit") return kind::edit;
    if (name == u"static") return kind::static_control;
    return kind::other;
}

// Needs state().lock, which guards the counter.
HWND new_handle_locked()
{
    auto& s = state();
    HWND h = reinterpret_cast<HWND>(s.next_handle);
    s.next_handle += 4;
    return h;
}

// Counts controls as well as dialogs, and leaves out the desktop window.
size_t windows_of_thread_locked(DWORD thread)
{
    size_t n = 0;
    for (auto& [h, w] : state().windows)
        if (w->what != kind::desktop && w->thread == thread) ++n;
    return n;
}

HDESK thread_desktop_locked(DWORD thread)
{
    auto& s = state();
    auto it = s.thread_desktops.find(thread);
    return it == s.thread_desktops.end() ? default_desktop : it->second;
}

// A layout given in pixels (message boxes), or null to convert the
// template's dialog units with the backend's base units.
struct pixel_layout {
    // The left and top values are not used; create_from_template centres a dialog that comes with
    // a layout.
    RECT dialog;                  // client size in right/bottom
    std::vector<RECT> items;      // client coordinates
};

// Builds the records of the dialog and its controls without the lock, enters them all in the table
// in one step, and only then lets the procedure see WM_INITDIALOG. Returns null if the dialog was
// destroyed during that message. The caller owns the result and has to destroy it.
HWND create_from_template(backend& b, HINSTANCE instance, const dialog_template& t, HWND parent, DLGPROC proc,
                          LPARAM param, bool modal, bool message_box, const pixel_layout* layout)
{
    int base_x = 6, base_y = 13;
    b.base_units(base_x, base_y);
    auto d = std::make_shared<window>();
    d->what = kind::dialog;
    d->parent = parent;
    d->thread = current_thread_id();
    // WS_VISIBLE is left out here, so that ShowWindow at the end makes a real change and sends
    // WM_SHOWWINDOW.
    d->style = t.style & ~WS_VISIBLE;
    d->ex_style = t.ex_style;
    d->text = t.title;
    d->proc = proc;
    d->modal = modal;
    d->message_box = message_box;
    d->topmost = (t.ex_style & WS_EX_TOPMOST) != 0;
    // Dialog units are quarters of the base width and eighths of the base height. With a base of 6
    // by 13, a template of 200 by 100 units becomes 300 by 163 pixels, the 162.5 being rounded up.
    int width = layout ? layout->dialog.right : mul_div(t.cx, base_x, 4);
    int height = layout ? layout->dialog.bottom : mul_div(t.cy, base_y, 8);
    {
        std::lock_guard<std::mutex> guard(state().lock);
        d->desktop = thread_desktop_locked(d->thread);
    }
    // WS_CAPTION consists of two bits, one of which is WS_BORDER, so the whole value is compared.
    // A dialog with just a border would otherwise be given a caption.
    d->client_top = b.caption_height((t.style & WS_CAPTION) == WS_CAPTION, d->desktop != default_desktop);
    int screen_w = 1024, screen_h = 768;
    b.screen_size(screen_w, screen_h);
    int x = mul_div(t.x, base_x, 4), y = mul_div(t.y, base_y, 8);
    if ((t.style & DS_CENTER) || layout) {
        x = (screen_w - width) / 2;
        // The caption counts towards the height. On a 1024 by 768 screen, a 300 by 200 client area
        // with a caption of 20 is placed at (362, 274).
        y = (screen_h - height - d->client_top) / 2;
    }
    d->rect = RECT{x, y, x + width, y + height + d->client_top};

    std::vector<std::shared_ptr<window>> controls;
    for (size_t i = 0; i < t.items.size(); ++i) {
        const dialog_item& item = t.items[i];
        auto c = std::make_shared<window>();
        c->what = kind_of_item(item);
        c->style = item.style;
        c->ex_style = item.ex_style;
        // Template ids are 16 bits and read as signed, so 0xFFFF, the usual id of a plain label,
        // becomes -1. The next line keeps larger ids whole.
        c->id = static_cast<int>(static_cast<int16_t>(item.id & 0xFFFF));
        if (item.id > 0xFFFF) c->id = static_cast<int>(item.id);
        c->thread = d->thread;
        c->enabled = !(item.style & WS_DISABLED);
        c->visible = (item.style & WS_VISIBLE) != 0;
        if (layout && i < layout->items.size()) {
            c->rect = layout->items[i];
        } else {
            int cx0 = mul_div(item.x, base_x, 4), cy0 = mul_div(item.y, base_y, 8);
            c->rect = RECT{cx0, cy0, cx0 + mul_div(item.cx, base_x, 4), cy0 + mul_div(item.cy, base_y, 8)};
        }
        if (!item.title.is_ordinal) {
            // Edit text goes to secret from the start, so the text field of an edit stays empty.
            if (c->what == kind::edit) c->secret.assign(item.title.text.begin(), item.title.text.end());
            else c->text = item.title.text;
            c->caret = c->secret.size();
        } else if (c->what == kind::static_control && (item.style & SS_TYPEMASK) == SS_BITMAP && instance) {
            // As the system's static control does: the bitmap of that id in
            // the dialog's own module, when it has one.
            resource_handle r = find_resource(instance, item.title.ordinal, RT_BITMAP);
            if (r) c->bitmap = create_dib_bitmap(load_resource(instance, r), sizeof_resource(instance, r));
            c->bitmap_copy = copy_bitmap(c->bitmap);
            // Remembered apart from bitmap, so that destroy_window can tell the image the control
            // loaded from one set later by the program.
            c->own_bitmap = c->bitmap;
        }
        controls.push_back(c);
    }
    {
        // Everything enters the table under one hold of the lock, so no other thread finds the
        // dialog without its controls. The dialog takes its handle first, as each control needs it
        // as parent.
        std::lock_guard<std::mutex> guard(state().lock);
        d->handle = new_handle_locked();
        for (auto& c : controls) {
            c->handle = new_handle_locked();
            c->parent = d->handle;
            d->children.push_back(c->handle);
            state().windows.emplace(reinterpret_cast<uintptr_t>(c->handle), c);
        }
        state().windows.emplace(reinterpret_cast<uintptr_t>(d->handle), d);
        d->z = state().next_z++;
        d->dirty = true;
    }
    // The first enabled tab stop is offered to WM_INITDIALOG.
    HWND first = nullptr;
    for (auto& c : controls)
        if ((c->style & WS_TABSTOP) && c->enabled && c->what != kind::static_control) {
            first = c->handle;
            break;
        }
    HWND handle = d->handle;
    // Sent before the dialog is shown, so the procedure can fill the controls first. A nonzero
    // answer lets the first tab stop take the focus, and 0 leaves the focus where the procedure
    // put it.
    LRESULT take_focus = SendMessageW(handle, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param);
    if (!find(handle)) {
        set_last_error(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (take_focus && first) SetFocus(first);
    if (t.style & WS_VISIBLE) ShowWindow(handle, SW_SHOW);
    return handle;
}

// Sends the farewell messages while the windows can still be found, then removes them from the
// table, and tells the backend last. It must run on the thread that owns the window, or after that
// thread's loop has ended; DestroyWindow checks this for outside callers.
void destroy_window(HWND handle)
{
    auto w = find(handle);
    if (!w) return;
    std::vector<HWND> children;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        // A copy, since the messages below run without the lock and their handlers may change the
        // window.
        children = w->children;
    }
    SendMessageW(handle, WM_DESTROY, 0, 0);
    for (HWND c : children) SendMessageW(c, WM_DESTROY, 0, 0);
    SendMessageW(handle, WM_NCDESTROY, 0, 0);
    bool was_top = false;
    {
        auto& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        was_top = w->what == kind::dialog;
        for (HWND c : children) {
            auto it = s.windows.find(reinterpret_cast<uintptr_t>(c));
            if (it != s.windows.end()) {
                // Images set on a static control belong to whoever set
                // them; only the one it loaded itself goes with it.
                if (it->second->own_bitmap) delete_object(it->second->own_bitmap);
                s.windows.erase(it);
            }
        }
        s.windows.erase(reinterpret_cast<uintptr_t>(handle));
        // Clears the shared references to this dialog, so they do not keep a handle that no longer
        // leads anywhere.
        if (s.foreground == handle) s.foreground = nullptr;
        if (s.active == handle) s.active = nullptr;
        // An owned dialog's owner regains its place.
        if (auto parent = find_locked(w->parent); parent && parent->what != kind::dialog) {
            auto& list = parent->children;
            list.erase(std::remove(list.begin(), list.end(), handle), list.end());
        }
    }
    if (was_top) {
        // Done after the lock is released, because current_backend takes backend_lock, which has
        // to come before it.
        if (backend* b = current_backend()) b->removed(handle);
    }
}

void refresh(backend& b, HWND dialog)
{
    bool dirty = false;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        auto d = find_locked(dialog);
        if (!d) return;
        dirty = d->dirty;
        // Cleared before the view is taken. A change that comes in between sets it again and costs
        // one extra update, while clearing it afterwards could lose that change.
        d->dirty = false;
    }
    if (dirty) b.update(view_of(dialog));
}

// Refreshes every top-level window of this thread that changed.
void refresh_thread(backend& b)
{
    std::vector<HWND> tops;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        DWORD me = current_thread_id();
        for (auto& [h, w] : state().windows)
            if (w->what == kind::dialog && w->thread == me) tops.push_back(w->handle);
    }
    // The table has no fixed order. Handles rise with each new window, so sorting them updates
    // older dialogs before newer ones.
    std::sort(tops.begin(), tops.end());
    for (HWND t : tops) refresh(b, t);
}

// A dialog that has left the table counts as done, so a loop does not wait for a window that was
// destroyed under it.
bool modal_done(HWND dialog)
{
    std::lock_guard<std::mutex> guard(state().lock);
    auto d = find_locked(dialog);
    return !d || d->ended;
}

// Runs messages until the queue is empty, draws what changed, and then waits for input or a wake.
// The posted and sent messages of the whole thread are handled, not just those of this dialog, so
// its other windows stay alive meanwhile. The result is -1 when the dialog vanished without
// EndDialog.
INT_PTR run_modal(backend& b, HWND dialog)
{
    auto q = queue_of(current_thread_id());
    for (;;) {
        while (process_queue(*q)) {
            // Leaves the inner loop only; the same test after it ends the outer one. Messages
            // still in the queue stay there for the next loop on this thread.
            if (modal_done(dialog)) break;
        }
        if (modal_done(dialog)) break;
        refresh_thread(b);
        // Drawing may have let new messages in. One that arrives after this check is not missed
        // either, because its wake leaves the eventfd readable and wait_input is given that
        // descriptor.
        if (!queue_empty(*q)) continue;
        b.wait_input(dialog, q->wake_fd);
        // Drained before the queue is read again. The other order could swallow the wake of a
        // message that came in after the reading.
        q->drain();
    }
    INT_PTR result = -1;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        if (auto d = find_locked(dialog)) result = d->result;
    }
    // Told before modal_from_template destroys the dialog, so the backend hears ended first and
    // removed afterwards.
    b.ended(dialog, result);
    return result;
}

}  // namespace

namespace {

bool read_template(const void* bytes, size_t size, dialog_template& t)
{
    if (bytes && parse_dialog_template(bytes, size, t)) return true;
    set_last_error(ERROR_INVALID_DATA);
    return false;
}

}  // namespace

// Makes a dialog without a loop of its own. The caller's thread has to run some modal loop for it
// to receive sent and posted messages and later redraws.
HWND CreateDialogIndirectParamW(HINSTANCE instance, const void* bytes, size_t size, HWND parent, DLGPROC proc,
                                LPARAM param)
{
    dialog_template t;
    if (!read_template(bytes, size, t)) return nullptr;
    backend* b = current_backend();
    if (!b) return nullptr;
    HWND h = create_from_template(*b, instance, t, parent, proc, param, false, false, nullptr);
    // Draws it once here, since the thread may not reach a refresh soon.
    if (h) refresh(*b, h);
    return h;
}

namespace {

// Creates, shows, runs and destroys the dialog in one call and returns what EndDialog was given.
// -1 stands for failure, so a dialog that ends with -1 looks the same to the caller.
INT_PTR modal_from_template(HINSTANCE instance, const dialog_template& t, HWND parent, DLGPROC proc, LPARAM param,
                            bool message_box, const pixel_layout* layout)
{
    backend* b = current_backend();
    if (!b) return -1;
    HWND h = create_from_template(*b, instance, t, parent, proc, param, true, message_box, layout);
    if (!h) return -1;
    // A modal dialog is shown whatever its template's style says (unless
    // it ended already while it was being made).
    if (!modal_done(h)) ShowWindow(h, SW_SHOW);
    // Starts as "was disabled" so that, without an owner, nothing is enabled at the end. An owner
    // that was already disabled, perhaps by another dialog, stays so.
    BOOL owner_was_disabled = 1;
    if (parent && IsWindow(parent)) owner_was_disabled = EnableWindow(parent, 0);
    INT_PTR result = run_modal(*b, h);
    // The owner is enabled before the dialog goes, and IsWindow is asked again because the owner
    // may have been destroyed during the loop.
    if (parent && IsWindow(parent) && !owner_was_disabled) EnableWindow(parent, 1);
    destroy_window(h);
    return result;
}

}  // namespace

INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, const void* bytes, size_t size, HWND parent, DLGPROC proc,
                                LPARAM param)
{
    dialog_template t;
    if (!read_template(bytes, size, t)) return -1;
    return modal_from_template(instance, t, parent, proc, param, false, nullptr);
}

// Records the result and sets the flag; it does not destroy anything. A modal dialog is destroyed
// when its loop returns, and a modeless one is just hidden here. It may be called from another
// thread, or during WM_INITDIALOG, in which case the loop ends on its first check.
BOOL EndDialog(HWND dialog, INT_PTR result)
{
    auto d = find_or_fail(dialog);
    if (!d) return 0;
    bool modal = false;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        if (d->what != kind::dialog) {
            set_last_error(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        d->ended = true;
        d->result = result;
        modal = d->modal;
    }
    if (!modal) ShowWindow(dialog, SW_HIDE);
    // Wake the loop of the dialog's thread, which may be waiting for input.
    DWORD owner = 0;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        owner = d->thread;
    }
    // The flag is not a message, so without this wake the loop would notice it only after the next
    // input. The flag is set before the wake, so the woken loop sees it.
    queue_of(owner)->wake();
    return 1;
}

BOOL DestroyWindow(HWND handle)
{
    auto w = find_or_fail(handle);
    if (!w) return 0;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        // A window may be destroyed only by the thread that made it, as on Windows, and the
        // desktop window not at all.
        if (w->thread != current_thread_id() || w->what == kind::desktop) {
            set_last_error(ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    destroy_window(handle);
    return 1;
}

void ui_detail::force_end(HWND dialog, INT_PTR result) { EndDialog(dialog, result); }

// ---- Input -------------------------------------------------------------------------

namespace ui_detail {

namespace {

// A copy of what keyboard handling needs, taken under the lock so that the messages can then be
// sent without it. It may be out of date after the first message.
struct navigation {
    HWND focus = nullptr;
    std::vector<HWND> stops;  // enabled, visible tab stops in order
};

navigation navigation_of(HWND dialog)
{
    navigation n;
    std::lock_guard<std::mutex> guard(state().lock);
    auto d = find_locked(dialog);
    if (!d) return n;
    n.focus = d->focus;
    for (HWND c : d->children) {
        auto w = find_locked(c);
        if (w && (w->style & WS_TABSTOP) && w->enabled && w->visible) n.stops.push_back(c);
    }
    return n;
}

kind kind_of(HWND handle)
{
    std::lock_guard<std::mutex> guard(state().lock);
    auto w = find_locked(handle);
    return w ? w->what : kind::other;
}

bool enabled(HWND handle)
{
    std::lock_guard<std::mutex> guard(state().lock);
    auto w = find_locked(handle);
    return w && w->enabled;
}

// Sends what a button with this id would send when pressed. If there is no such control the
// command still goes out, with a null handle.
void send_command(HWND dialog, int id)
{
    HWND control = GetDlgItem(dialog, id);
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(control));
}

}  // namespace

// Turns a key from the backend into what Windows' dialog navigation would do with it: move the
// focus, press a button, or pass the key to the focused control. The backend gives keys to the
// dialog, not to a control.
void input_key(HWND dialog, WPARAM key, bool shift)
{
    navigation n = navigation_of(dialog);
    switch (key) {
        case VK_TAB: {
            if (n.stops.empty()) return;
            auto at = std::find(n.stops.begin(), n.stops.end(), n.focus);
            size_t i = 0;
            if (at == n.stops.end()) i = shift ? n.stops.size() - 1 : 0;
            else {
                size_t pos = static_cast<size_t>(at - n.stops.begin());
                // Wraps at both ends. With three stops, Tab from the last gives (2 + 1) % 3 = 0
                // and Shift+Tab from the first gives (0 + 3 - 1) % 3 = 2; adding the size first
                // keeps the unsigned value from going below 0.
                i = shift ? (pos + n.stops.size() - 1) % n.stops.size() : (pos + 1) % n.stops.size();
            }
            SetFocus(n.stops[i]);
            return;
        }
        case VK_RETURN: {
            // A focused button takes Enter for itself, which matches the view, where it is drawn
            // as the default. A disabled one swallows the key.
            if (n.focus && kind_of(n.focus) == kind::button) {
                if (enabled(n.focus)) SendMessageW(n.focus, BM_CLICK, 0, 0);
                return;
            }
            LRESULT def = SendMessageW(dialog, DM_GETDEFID, 0, 0);
            // The high word tells whether the procedure or the default handling named a button,
            // and the low word is its id. Any other answer means IDOK.
            int id = HIWORD(static_cast<uintptr_t>(def)) == DC_HASDEFID ? LOWORD(static_cast<uintptr_t>(def)) : IDOK;
            HWND button = GetDlgItem(dialog, id);
            // Enter presses the default button only while it is enabled.
            if (button && !enabled(button)) return;
            send_command(dialog, id);
            return;
        }
        case VK_ESCAPE: {
            HWND cancel = GetDlgItem(dialog, IDCANCEL);
            // A disabled Cancel button blocks Escape just as it blocks closing in default_dialog.
            // With no Cancel control the command is still sent.
            if (cancel && !enabled(cancel)) return;
            send_command(dialog, IDCANCEL);
            return;
        }
        case VK_SPACE:
            if (n.focus && kind_of(n.focus) == kind::button) {
                if (enabled(n.focus)) SendMessageW(n.focus, BM_CLICK, 0, 0);
                return;
            }
            input_char(dialog, u' ');
            return;
        case VK_BACK: input_char(dialog, u'\b'); return;
        default:
            if (n.focus) SendMessageW(n.focus, WM_KEYDOWN, key, 1);
            return;
    }
}

// Characters reach the focused control only if it is an edit, and are dropped otherwise.
void input_char(HWND dialog, char16_t c)
{
    navigation n = navigation_of(dialog);
    if (n.focus && kind_of(n.focus) == kind::edit) SendMessageW(n.focus, WM_CHAR, c, 1);
}

// x and y are relative to the dialog's client area, like the controls' rectangles. The right and
// bottom edges are outside, so two controls side by side do not both claim the pixel where they
// meet.
void input_click(HWND dialog, int x, int y)
{
    HWND hit = nullptr;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        auto d = find_locked(dialog);
        if (!d) return;
        for (HWND c : d->children) {
            auto w = find_locked(c);
            if (w && w->visible && x >= w->rect.left && x < w->rect.right && y >= w->rect.top && y < w->rect.bottom)
                hit = c;
        }
    }
    if (!hit || !enabled(hit)) return;
    kind k = kind_of(hit);
    if (k == kind::edit) SetFocus(hit);
    if (k == kind::button) {
        SetFocus(hit);
        SendMessageW(hit, BM_CLICK, 0, 0);
    }
}

// Splits a code point into the UTF-16 units an edit stores. Zero, lone surrogates and values past
// 0x10FFFF are ignored.
void input_code_point(HWND dialog, uint32_t code)
{
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) return;
    if (code < 0x10000) {
        input_char(dialog, static_cast<char16_t>(code));
        return;
    }
    code -= 0x10000;
    // For U+1F600 the remainder is 0xF600: its upper ten bits, 0x3D, give 0xD83D and its lower
    // ten, 0x200, give 0xDE00. The two arrive as separate WM_CHAR messages.
    input_char(dialog, static_cast<char16_t>(0xD800 + (code >> 10)));
    input_char(dialog, static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
}

void input_close(HWND dialog) { SendMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); }

bool control_rect(HWND dialog, int id, RECT& rect)
{
    HWND c = GetDlgItem(dialog, id);
    if (!c) return false;
    // GetDlgItem has released the lock, so the control is looked up again and may be gone by now.
    std::lock_guard<std::mutex> guard(state().lock);
    auto w = find_locked(c);
    if (!w) return false;
    rect = w->rect;
    return true;
}

}  // namespace ui_detail

// ---- Message boxes --------------------------------------------------------------------

namespace {

// Lives on the stack of MessageBoxW and reaches the procedure through WM_INITDIALOG. It stays
// valid as long as the dialog does, because MessageBoxW returns after the dialog is destroyed.
struct box_state {
    UINT type;
};

// Ends the box with the id of the pressed button, which becomes the result of MessageBoxW. The
// box_state pointer is kept in the user data, since the procedure itself has no state.
INT_PTR message_box_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, GWLP_USERDATA, lparam);
        return 1;
    }
    if (message == WM_COMMAND && HIWORD(wparam) == BN_CLICKED) {
        int id = LOWORD(wparam);
        auto* box = reinterpret_cast<box_state*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
        if (id == IDCANCEL && box) {
            UINT buttons = box->type & MB_TYPEMASK;
            // Escape and the close button answer Cancel where there is one,
            // OK in a box with only OK, and nothing otherwise.
            if (buttons == MB_OK) id = IDOK;
            else if (buttons != MB_OKCANCEL && buttons != MB_YESNOCANCEL && buttons != MB_RETRYCANCEL) return 1;
        }
        EndDialog(dialog, id);
        return 1;
    }
    return 0;
}

struct button_spec {
    int id;
    const char16_t* label;
};

// Left to right order on screen. Any type not listed gets a single OK button, so the list is never
// empty.
std::vector<button_spec> buttons_of(UINT type)
{
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL: return {{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}};
        case MB_ABORTRETRYIGNORE: return {{IDABORT, u"&Abort"}, {IDRETRY, u"&Retry"}, {IDIGNORE, u"&Ignore"}};
        case MB_YESNOCANCEL: return {{IDYES, u"&Yes"}, {IDNO, u"&No"}, {IDCANCEL, u"Cancel"}};
        case MB_YESNO: return {{IDYES, u"&Yes"}, {IDNO, u"&No"}};
        case MB_RETRYCANCEL: return {{IDRETRY, u"&Retry"}, {IDCANCEL, u"Cancel"}};
        default: return {{IDOK, u"OK"}};
    }
}

}  // namespace

// Lays out a dialog in pixels from the backend's text measurements and runs it through the same
// modal code as template dialogs. It blocks until a button is chosen and returns that button's id,
// or 0 when no box could be shown.
int MessageBoxW(HWND owner, const char16_t* text, const char16_t* caption, UINT type)
{
    backend* b = current_backend();
    if (!b) return 0;
    dialog_template t;
    t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    t.ex_style = (type & MB_TOPMOST) ? WS_EX_TOPMOST : 0;
    t.title = caption ? caption : u"Error";
    std::u16string body = text ? text : u"";
    int line = std::max(1, b->line_height());
    int margin = std::max(8, line);
    auto measure = [&](std::u16string_view s) { return b->text_width(s); };
    int screen_w = 1024, screen_h = 768;
    b->screen_size(screen_w, screen_h);
    // Two thirds of the screen width, held between 200 and 480: a 1024 pixel screen gives 682 and
    // so 480, and a 240 pixel screen gives 160 and so 200.
    int wrap = std::max(200, std::min(480, screen_w * 2 / 3));
    auto lines = wrap_text(body, wrap, measure);
    int text_w = 0;
    for (auto& l : lines) text_w = std::max(text_w, b->text_width(l));
    int text_h = static_cast<int>(lines.size()) * line;
    auto buttons = buttons_of(type);
    // With a line height of 16 the margin is 16, buttons are 80 by 28 and the gap is 10, so two
    // buttons take 170 pixels. Sizes follow the line height so that labels fit larger fonts.
    int button_w = std::max(75, line * 5), button_h = line + line * 3 / 4, gap = margin / 2 + 2;
    int buttons_w = static_cast<int>(buttons.size()) * button_w + static_cast<int>(buttons.size() - 1) * gap;
    // The widest of text, button row and title decides. With a margin of 16, text of 100, buttons
    // of 170 and a title of 60 give 170 + 32 = 202, and the button row then starts at 16.
    int client_w = std::max({text_w, buttons_w, b->text_width(t.title) + 2 * margin}) + 2 * margin;
    int client_h = margin + text_h + margin + button_h + margin;

    pixel_layout layout;
    layout.dialog = RECT{0, 0, client_w, client_h};
    dialog_item label;
    label.style = WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX;
    // Becomes -1 in create_from_template, so the label does not share an id with a button.
    label.id = 0xFFFF;
    label.window_class = dialog_name{true, dialog_class_static, u""};
    label.title.text = body;
    t.items.push_back(label);
    layout.items.push_back(RECT{margin, margin, margin + std::max(text_w, client_w - 2 * margin), margin + text_h});
    int x = (client_w - buttons_w) / 2, y = margin + text_h + margin;
    size_t default_index = (type & MB_DEFBUTTON3) ? 2 : (type & MB_DEFBUTTON2) ? 1 : 0;
    // Asking for the second or third button of a box that has fewer falls back to the first.
    if (default_index >= buttons.size()) default_index = 0;
    for (size_t i = 0; i < buttons.size(); ++i) {
        dialog_item item;
        item.style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | (i == default_index ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
        item.id = static_cast<DWORD>(buttons[i].id);
        item.window_class = dialog_name{true, dialog_class_button, u""};
        item.title.text = buttons[i].label;
        t.items.push_back(item);
        layout.items.push_back(RECT{x, y, x + button_w, y + button_h});
        x += button_w + gap;
    }
    // The default button comes first among the tab stops offered the focus.
    if (default_index) std::swap(t.items[1], t.items[1 + default_index]), std::swap(layout.items[1], layout.items[1 + default_index]);
    box_state box{type};
    (void)screen_h;
    INT_PTR r = modal_from_template(nullptr, t, owner, message_box_proc, reinterpret_cast<LPARAM>(&box), true, &layout);
    // A negative result means the dialog could not be made or vanished, and is reported as 0 like
    // a missing backend.
    return r < 0 ? 0 : static_cast<int>(r);
}

// ---- Metrics and parameters ---------------------------------------------------------------

int GetSystemMetrics(int index)
{
    switch (index) {
        case SM_CXSCREEN:
        case SM_CYSCREEN: {
            RECT r{};
            screen_rect(r);
            return index == SM_CXSCREEN ? r.right : r.bottom;
        }
        case SM_CXICON:
        case SM_CYICON: return system_icon_size;
        case SM_TABLETPC: {
            DWORD value = 0;
            // An unset or unreadable value counts as 0, meaning no tablet. Unknown metrics give 0
            // as well.
            if (registry::read_dword(registry::root_key::local_machine, ui_settings_key, ui_tablet_value, value) !=
                ERROR_SUCCESS)
                return 0;
            return static_cast<int>(value);
        }
        default: return 0;
    }
}

// The controls are built into the dialog manager, so there is no class to register.
void InitCommonControls() {}

BOOL SystemParametersInfoW(UINT action, UINT value, void* param, UINT)
{
    switch (action) {
        case SPI_GETFOREGROUNDLOCKTIMEOUT: {
            if (!param) {
                set_last_error(ERROR_INVALID_PARAMETER);
                return 0;
            }
            std::lock_guard<std::mutex> guard(state().lock);
            *static_cast<DWORD*>(param) = state().foreground_lock_timeout;
            return 1;
        }
        case SPI_SETFOREGROUNDLOCKTIMEOUT: {
            std::lock_guard<std::mutex> guard(state().lock);
            // For this action the number is passed in the pointer argument itself; param is not an
            // address here and must not be read through.
            state().foreground_lock_timeout = static_cast<DWORD>(reinterpret_cast<uintptr_t>(param));
            return 1;
        }
        case SPI_SETDESKWALLPAPER: {
            (void)value;
            std::shared_ptr<const gdi_bitmap> picture;
            auto* path = static_cast<const char16_t*>(param);
            // A null or empty path removes the wallpaper. If a file cannot be loaded the call
            // fails and the current picture stays.
            if (path && *path) {
                picture = load_bitmap_file(path);
                if (!picture) return 0;
            }
            {
                std::lock_guard<std::mutex> guard(state().lock);
                state().wallpaper = picture;
            }
            // Told after the new picture is stored and the lock released, so the backend can fetch
            // it through current_wallpaper.
            if (backend* b = current_backend()) b->wallpaper_changed();
            return 1;
        }
        default: set_last_error(ERROR_INVALID_PARAMETER); return 0;
    }
}

// ---- Desktops ---------------------------------------------------------------------------

HDESK CreateDesktopW(const char16_t* name, const char16_t*, const void*, DWORD, DWORD, const void*)
{
    if (!name || !*name) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string wanted(name);
    if (wanted == u"Default") {
        set_last_error(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    backend* b = current_backend();
    if (!b) return nullptr;
    auto& s = state();
    HDESK handle = nullptr;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        for (auto& d : s.desktops) {
            if (d.name == wanted) {
                ++d.references;
                set_last_error(ERROR_SUCCESS);
                return d.handle;
            }
        }
        handle = reinterpret_cast<HDESK>(s.next_desktop);
        s.next_desktop += 0x10;
        // Entered before the backend is asked, which reserves the name and handle while the lock
        // is released for that call. If the backend fails, the entry is taken out again.
        s.desktops.push_back(desktop_object{handle, wanted, 1});
    }
    if (!b->create_desktop(handle, wanted)) {
        std::lock_guard<std::mutex> guard(s.lock);
        s.desktops.erase(std::remove_if(s.desktops.begin(), s.desktops.end(),
                                        [&](const desktop_object& d) { return d.handle == handle; }),
                         s.desktops.end());
        // An error the backend has already set is kept, and this general one fills in only when
        // there is none.
        if (get_last_error() == ERROR_SUCCESS) set_last_error(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return handle;
}

namespace {

// The caller must hold state().lock. The default desktop is accepted without a record.
bool live_desktop_locked(HDESK desktop)
{
    if (desktop == default_desktop) return true;
    for (auto& d : state().desktops)
        if (d.handle == desktop) return true;
    return false;
}

}  // namespace

// Changes which desktop the user sees. The new one is shown before the old one is hidden, so a
// failure leaves the user where they were. The default desktop has no show call of its own: hiding
// the private one is enough to return to it.
BOOL SwitchDesktop(HDESK desktop)
{
    auto& s = state();
    HDESK previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!live_desktop_locked(desktop)) {
            set_last_error(ERROR_INVALID_HANDLE);
            return 0;
        }
        previous = s.input_desktop ? s.input_desktop : default_desktop;
    }
    if (previous == desktop) return 1;
    backend* b = current_backend();
    if (!b) return 0;
    if (desktop != default_desktop) {
        if (!b->show_desktop(desktop, true)) {
            if (get_last_error() == ERROR_SUCCESS) set_last_error(ERROR_BUSY);
            return 0;
        }
    }
    if (previous != default_desktop) b->show_desktop(previous, false);
    std::lock_guard<std::mutex> guard(s.lock);
    // Recorded once the backend has done its part, so input_desktop does not name a desktop that
    // failed to appear.
    s.input_desktop = desktop;
    return 1;
}

// Affects the dialogs this thread creates from now on. Asking for the desktop the thread is
// already on succeeds even with windows open, as that test comes first.
BOOL SetThreadDesktop(HDESK desktop)
{
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!live_desktop_locked(desktop)) {
        set_last_error(ERROR_INVALID_HANDLE);
        return 0;
    }
    DWORD me = current_thread_id();
    if (thread_desktop_locked(me) == desktop) return 1;
    if (windows_of_thread_locked(me) != 0) {
        set_last_error(ERROR_BUSY);
        return 0;
    }
    // The default is stored as a missing entry, the way thread_desktop_locked reads it.
    if (desktop == default_desktop) s.thread_desktops.erase(me);
    else s.thread_desktops[me] = desktop;
    return 1;
}

HDESK GetThreadDesktop(DWORD thread_id)
{
    std::lock_guard<std::mutex> guard(state().lock);
    return thread_desktop_locked(thread_id);
}

// Gives back one reference, and the last one destroys the desktop. Closing the default desktop
// does nothing and succeeds.
BOOL CloseDesktop(HDESK desktop)
{
    auto& s = state();
    bool destroy = false, was_input = false;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (desktop == default_desktop) return 1;
        auto it = std::find_if(s.desktops.begin(), s.desktops.end(),
                               [&](const desktop_object& d) { return d.handle == desktop; });
        if (it == s.desktops.end()) {
            set_last_error(ERROR_INVALID_HANDLE);
            return 0;
        }
        for (auto& [thread, d] : s.thread_desktops) {
            // The last reference cannot be given up while the calling thread is on the desktop; it
            // has to move away with SetThreadDesktop first.
            if (d == desktop && thread == current_thread_id() && it->references == 1) {
                set_last_error(ERROR_BUSY);
                return 0;
            }
        }
        if (--it->references == 0) {
            destroy = true;
            s.desktops.erase(it);
            was_input = s.input_desktop == desktop;
            if (was_input) s.input_desktop = default_desktop;
            // Other threads still on this desktop fall back to the default one, so no entry keeps
            // a handle that is gone. erase returns the next element, which keeps the loop valid
            // while it removes.
            for (auto t = s.thread_desktops.begin(); t != s.thread_desktops.end();)
                t = t->second == desktop ? s.thread_desktops.erase(t) : std::next(t);
        }
    }
    if (destroy) {
        if (backend* b = current_backend()) {
            // Closing the desktop the user sees never leaves its grab behind.
            if (was_input) b->show_desktop(desktop, false);
            b->destroy_desktop(desktop);
        }
    }
    return 1;
}

std::u16string input_desktop_name()
{
    HDESK d = nullptr;
    {
        std::lock_guard<std::mutex> guard(state().lock);
        // Copied out first, because desktop_name takes the same lock.
        d = state().input_desktop ? state().input_desktop : default_desktop;
    }
    return desktop_name(d);
}

// Chooses a backend if there is none yet, so asking for the name can start one. An empty string
// means none is available.
std::string ui_backend_name()
{
    backend* b = current_backend();
    return b ? b->name() : std::string();
}

}  // namespace wq::platform

// The scripted user: reads what to do from a script (platform/ui.h tells
// the form), takes one action whenever a dialog waits for input, through
// the same input calls as a real keyboard and mouse, and writes what it
// sees to a transcript. Typed text never reaches the transcript.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/linux/ui_internal.h"
#include "platform/text.h"

namespace wq::platform {

namespace ui_detail {

namespace {

// Plays a text script against open dialogs and logs what happens. One process-wide state, guarded
// by one mutex, holds the script's text, its parsed actions, the position and the screen size;
// functions ending in _locked expect the caller to hold that mutex. Each wait_input call without a
// pending wake-up reloads a changed script, takes one action, drops the lock, logs the action and
// performs it through the input calls. In the other direction, update logs a dialog whenever its
// description differs from the last one.
struct action {
    std::string verb;
    std::string argument;
};

// The actions, position and screen size belong to the text in loaded_from and are reset together
// when that text changes.
struct script_state {
    std::mutex lock;
    std::string set_here;     // guarded by lock: set_ui_script's text
    std::string transcript;   // guarded by lock: set_ui_transcript's path
    std::string loaded_from;  // guarded by lock: the text the actions were parsed from
    std::vector<action> actions;  // guarded by lock
    size_t next = 0;              // guarded by lock
    int width = 1024, height = 768;  // guarded by lock
};

// Allocated once and not freed, so it stays usable while static destructors run at exit.
script_state& scripts()
{
    static script_state* instance = new script_state;
    return *instance;
}

// The text from set_ui_script wins, then WQ_UI_SCRIPT, then the file; an empty value counts as not
// set. The file is read again on each call that gets that far, so an edit to it restarts the
// script at the next load.
std::string script_text_locked(script_state& s)
{
    if (!s.set_here.empty()) return s.set_here;
    if (const char* text = std::getenv("WQ_UI_SCRIPT"); text && *text) return text;
    if (const char* file = std::getenv("WQ_UI_SCRIPT_FILE"); file && *file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    return "";
}

// An empty result means no transcript is written.
std::string transcript_path_locked(script_state& s)
{
    if (!s.transcript.empty()) return s.transcript;
    const char* path = std::getenv("WQ_UI_TRANSCRIPT");
    return path ? path : "";
}

// Parses the script again when its text changed; the position starts over then.
void load_locked(script_state& s)
{
    std::string text = script_text_locked(s);
    // Unchanged text keeps the position, which is how successive calls move on through the script.
    if (text == s.loaded_from) return;
    s.loaded_from = text;
    s.actions.clear();
    s.next = 0;
    s.width = 1024;
    s.height = 768;
    std::istringstream lines(text);
    std::string line;
    bool screen_seen = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        size_t verb_end = line.find_first_of(" \t", start);
        action a;
        // For "  click 12 " start is 2 and verb_end is 7, so the verb is the 5 characters "click"
        // and the argument, once trimmed, "12".
        a.verb = line.substr(start, verb_end == std::string::npos ? std::string::npos : verb_end - start);
        if (verb_end != std::string::npos) {
            // "type" keeps everything after its one separating space.
            a.argument = line.substr(verb_end + 1);
            if (a.verb != "type") {
                size_t b = a.argument.find_first_not_of(" \t");
                size_t e = a.argument.find_last_not_of(" \t");
                a.argument = b == std::string::npos ? "" : a.argument.substr(b, e - b + 1);
            }
        }
        if (a.verb == "screen") {
            int w = 0, h = 0;
            // The first valid size wins: "800x600" sets 800 by 600, and a malformed or later one
            // is passed over.
            if (!screen_seen && std::sscanf(a.argument.c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
                s.width = w;
                s.height = h;
                screen_seen = true;
            }
            // A screen line is a setting, not a step, so it uses up no wait_input call.
            continue;
        }
        s.actions.push_back(a);
    }
}

// Takes the state's lock itself, so the caller must not hold it: std::mutex is not recursive. The
// file is opened and closed for each line, so earlier lines are already written out if the process
// dies.
void append_transcript(const std::string& line)
{
    std::string path;
    {
        auto& s = scripts();
        std::lock_guard<std::mutex> guard(s.lock);
        path = transcript_path_locked(s);
    }
    if (path.empty()) return;
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << line << "\n";
}

// Keeps a text on one transcript line: quotes and backslashes get a backslash in front, and a line
// feed becomes a backslash and an n.
std::string quoted(const std::u16string& text)
{
    std::string out = "\"";
    for (char c : to_utf8(text)) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    return out + "\"";
}

const char* kind_name(kind k)
{
    switch (k) {
        case kind::static_control: return "static";
        case kind::edit: return "edit";
        case kind::button: return "button";
        default: return "control";
    }
}

// The result is also what update compares to detect a change, so a detail added here makes a new
// transcript line whenever it changes.
std::string describe(const dialog_view& v)
{
    std::string line = v.message_box ? "show messagebox caption=" : "show dialog caption=";
    line += quoted(v.caption);
    if (v.on_private_desktop) line += " desktop=private";
    for (const auto& c : v.controls) {
        line += " " + std::to_string(c.id) + ":" + kind_name(c.what);
        if (!c.enabled) line += ",disabled";
        if (c.focused) line += ",focus";
        if (c.is_default && c.what == kind::button) line += ",default";
        if (!c.visible) line += ",hidden";
        if (c.bitmap) line += ",bitmap=" + std::to_string(c.bitmap->width) + "x" + std::to_string(c.bitmap->height);
        // A password shows only its length: three characters appear as "***", and each one typed
        // still changes the line.
        if (c.password) line += ":" + quoted(std::u16string(c.text_length, u'*'));
        else line += ":" + quoted(c.text);
    }
    return line;
}

// Gives 0 for an unknown name, which perform takes as no key. Names match in lower case only, and
// shift is set on every path.
WPARAM key_of(const std::string& name, bool& shift)
{
    shift = false;
    static const std::map<std::string, WPARAM> keys = {
        {"enter", VK_RETURN}, {"return", VK_RETURN}, {"escape", VK_ESCAPE}, {"esc", VK_ESCAPE},
        {"tab", VK_TAB},      {"backspace", VK_BACK}, {"delete", VK_DELETE}, {"left", VK_LEFT},
        {"right", VK_RIGHT},  {"home", VK_HOME},     {"end", VK_END},       {"space", VK_SPACE},
    };
    if (name == "shift-tab") {
        shift = true;
        return VK_TAB;
    }
    auto it = keys.find(name);
    return it == keys.end() ? 0 : it->second;
}

class scripted_backend : public character_cell_backend {
 public:
    std::string name() const override { return "scripted"; }
    // The script says how large the scripted user's screen is.
    void screen_size(int& width, int& height) override
    {
        auto& s = scripts();
        std::lock_guard<std::mutex> guard(s.lock);
        // Loaded here too, so the size is right even before the first action is taken.
        load_locked(s);
        width = s.width;
        height = s.height;
    }

    void update(const dialog_view& view) override
    {
        if (!view.visible) return;
        std::string line = describe(view);
        // A new dialog's entry starts out empty and a description is not, so the first visible
        // view is always logged.
        if (line == last_[view.handle]) return;
        last_[view.handle] = line;
        append_transcript(line);
    }
    void removed(HWND dialog) override
    {
        // Both records go, so a later dialog with the same handle value is logged afresh and gets
        // its own close before a forced end.
        last_.erase(dialog);
        closed_.erase(dialog);
    }
    void ended(HWND dialog, INT_PTR result) override
    {
        (void)dialog;
        append_transcript("end " + std::to_string(result));
    }

    void wait_input(HWND modal, int wake_fd) override
    {
        pollfd p{wake_fd, POLLIN, 0};
        // A zero timeout only looks: with a wake-up pending it returns before an action is taken,
        // and the script keeps its place.
        if (wake_fd >= 0 && ::poll(&p, 1, 0) > 0) return;
        action a;
        bool have = false;
        {
            auto& s = scripts();
            std::lock_guard<std::mutex> guard(s.lock);
            load_locked(s);
            if (s.next < s.actions.size()) {
                // Copied out so the lock can be dropped first; append_transcript below locks the
                // same mutex and would deadlock.
                a = s.actions[s.next++];
                have = true;
            }
        }
        if (!have) {
            // The script ran out: close the window, and if it stays open, end it.
            if (closed_.insert(modal).second) {
                append_transcript("action close (script ended)");
                input_close(modal);
            } else {
                append_transcript("action end (script ended)");
                force_end(modal, IDCANCEL);
            }
            return;
        }
        // For "type" the verb alone is logged. Another verb without an argument leaves a trailing
        // space, as in "action close ".
        append_transcript("action " + a.verb + (a.verb == "type" ? std::string() : " " + a.argument));
        perform(modal, a);
    }

    bool create_desktop(HDESK, const std::u16string& name) override
    {
        // There is no real desktop behind this backend; the desktop calls are logged and report
        // success.
        append_transcript("desktop create " + to_utf8(name));
        return true;
    }
    bool show_desktop(HDESK desktop, bool show) override
    {
        append_transcript(std::string("desktop ") + (show ? "show " : "hide ") + to_utf8(desktop_name(desktop)));
        return true;
    }
    void destroy_desktop(HDESK) override { append_transcript("desktop close"); }
    void wallpaper_changed() override
    {
        auto w = current_wallpaper();
        append_transcript(w ? "wallpaper " + std::to_string(w->width) + "x" + std::to_string(w->height)
                            : std::string("wallpaper none"));
    }

 private:
    // A verb not listed here has been logged by wait_input but does nothing.
    void perform(HWND modal, const action& a)
    {
        if (a.verb == "type") {
            std::u16string text = from_utf8(a.argument);
            for (char16_t c : text) {
                // A character may close the dialog; the rest of the text is then dropped.
                if (!IsWindow(modal)) break;
                input_char(modal, c);
            }
            WQ_wipe_text(text);
        } else if (a.verb == "key") {
            bool shift = false;
            WPARAM key = key_of(a.argument, shift);
            if (key) input_key(modal, key, shift);
        } else if (a.verb == "click") {
            RECT r{};
            // The argument is a control id, and the click lands in the middle of its rectangle:
            // edges 10 and 50 give 30. Without a rectangle there is no click.
            if (control_rect(modal, std::atoi(a.argument.c_str()), r))
                input_click(modal, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
        } else if (a.verb == "close") {
            input_close(modal);
        }
    }

    static void WQ_wipe_text(std::u16string& text)
    {
        // Writing through volatile keeps the compiler from dropping stores to a buffer that is not
        // read again.
        volatile char16_t* p = text.data();
        for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
    }

    std::map<HWND, std::string> last_;
    // Dialogs already asked to close after the script ran out; a second wait on one of them forces
    // its end.
    std::set<HWND> closed_;
};

}  // namespace

// Looks at the raw text without parsing it, so the position stays put and a script of comments
// alone still counts as given.
bool script_given()
{
    auto& s = scripts();
    std::lock_guard<std::mutex> guard(s.lock);
    return !script_text_locked(s).empty();
}

std::unique_ptr<backend> make_scripted_backend() { return std::make_unique<scripted_backend>(); }

}  // namespace ui_detail

// An empty script hands the choice back to the environment variables.
void set_ui_script(std::string_view script)
{
    auto& s = ui_detail::scripts();
    std::lock_guard<std::mutex> guard(s.lock);
    s.set_here.assign(script);
    // The same text set again starts again from its first action.
    s.loaded_from = "\x01";
}

// The path is looked up for each line, so a change applies from the next one; an empty path falls
// back to WQ_UI_TRANSCRIPT.
void set_ui_transcript(const std::string& host_path)
{
    auto& s = ui_detail::scripts();
    std::lock_guard<std::mutex> guard(s.lock);
    s.transcript = host_path;
}

}  // namespace wq::platform

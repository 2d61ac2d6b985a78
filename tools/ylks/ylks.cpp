// ylks: a person's or a script's tool for their key stores. Every operation
// goes through the management object of GvdJpLocalProvider, reached with
// CoCreateInstance as the product's tools reach it; passwords come from the
// credential prompt or from a descriptor, never from the command line.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core_client/password_policy.h"
#include "foundation/resources.h"
#include "foundation/wq_guid.h"
#include "foundation/wq_string.h"
#include "keystore/key_records.h"
#include "keystore/key_store.h"
#include "management/yl_local_provider_com_i.h"
#include "platform/bstr_holder.h"
#include "platform/com.h"
#include "platform/drives.h"
#include "platform/messages.h"
#include "platform/modules.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tools/ylks/certificates.h"
#include "tools/ylks/json_out.h"
#include "tools/ylks/passwords.h"

using wq::platform::bstr_holder;
using wq::platform::from_utf8;
using wq::platform::to_utf8;

namespace {

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;     // the operation answered a failure code
constexpr int exit_usage = 2;      // the command line was wrong
constexpr int exit_password = 3;   // no password, or a new one was refused

struct command;

// The command line once read: the command, its words and its options.
struct parsed {
    // Points into the table that commands() keeps for the whole run, so it stays valid after parse
    // returns. Null means that no command was named; main settles that before it makes a session,
    // because the reports read cmd->name.
    const command* cmd = nullptr;
    std::vector<std::string> words;
    std::map<std::string, std::string> options;  // "--kind" -> "password"; flags map to ""
    bool json = false;
    bool help = false;
    int password_fd = -1;

    bool has(const std::string& name) const { return options.count(name) != 0; }
    // A flag, an option that was not given and an option given an empty value all yield an empty
    // string, so a caller that must tell them apart asks has first. run_drives relies on the empty
    // answer for a missing --kind.
    std::string get(const std::string& name) const
    {
        auto it = options.find(name);
        return it == options.end() ? std::string() : it->second;
    }
};

class session;

struct command {
    const char* name;
    const char* synopsis;
    const char* description;
    // A negative count, as register has, lets main accept either no word or one; any other count
    // must be met exactly.
    int words;                               // the number of words it takes
    std::vector<std::string> flags;          // options without a value
    std::vector<std::string> valued;         // options with a value
    // Returns the exit status of the process. The function fills the session's output, which main
    // prints after the call.
    int (*run)(session&, const parsed&);
};

// A BSTR made from UTF-8 text.
BSTR make_bstr(const std::string& text)
{
    // SysAllocStringLen is given the length, so a zero character inside the text would be kept.
    // The caller owns the BSTR; the commands hand it straight to a bstr_holder.
    const std::u16string wide = from_utf8(text);
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// A null WQ_string becomes a null BSTR rather than an empty one, which keeps the two apart for the
// management object. SysAllocString copies up to the terminating zero.
BSTR make_bstr(const WQ_string& text) { return text.is_null() ? nullptr : SysAllocString(text.get_text()); }

// A null BSTR reads as empty text; otherwise the length comes from the BSTR itself rather than
// from a search for a zero.
std::string text_of(BSTR text) { return text ? to_utf8(std::u16string_view(text, SysStringLen(text))) : std::string(); }

// The roots of a drive list BSTR.
std::vector<std::string> list_of(BSTR list)
{
    std::vector<std::string> out;
    for (const std::u16string_view root : drive_list_entries(list)) out.push_back(to_utf8(root));
    return out;
}

// "E", "e:", "E:" and "E:\" all name the root "E:\"; a share stays as it is.
std::string drive_root(const std::string& given)
{
    std::string d = given;
    if (d.size() == 1 && std::isalpha(static_cast<unsigned char>(d[0]))) d += ":";
    if (d.size() == 2 && d[1] == ':' && std::isalpha(static_cast<unsigned char>(d[0]))) d += "\\";
    if (d.size() == 3 && d[1] == ':' && d[2] == '/') d[2] = '\\';
    if (d.size() >= 2 && d[1] == ':') d[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(d[0])));
    return d;
}

bool is_drive(const std::string& d)
{
    return (d.size() == 3 && d[1] == ':' && d[2] == '\\' && std::isalpha(static_cast<unsigned char>(d[0]))) ||
           (d.size() > 2 && d[0] == '\\' && d[1] == '\\');
}

std::string hex32(uint32_t value)
{
    // The ten characters and the terminator fit: two for the prefix and eight digits. The value 1
    // gives 0x00000001.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", value);
    return buffer;
}

// What a result code of the management interface means.
std::string meaning_of(HRESULT hr)
{
    // The codes are compared as unsigned because those with the top bit set, such as 0x80070057,
    // are negative in an HRESULT. The small codes 1, 2, 3, 8 and 80 are positive, so SUCCEEDED
    // would take them for success; for this reason the commands compare with S_OK. An unknown code
    // gives an empty string, which report leaves out.
    switch (static_cast<uint32_t>(hr)) {
    case 1: return "the password was refused";
    case 2: return "no key store on the drive";
    case 3: return "not found (no key store file, no drive holds the key, or the folder cannot be made)";
    case 8: return "out of memory";
    case 80: return "a key store already exists on the drive";
    case 0x80070057: return "the key store cannot be opened or created";
    case 0x80004005: return "the operation on the key store failed";
    case 0x80004001: return "not implemented";
    case 0x8007000E: return "out of memory";
    default: return "";
    }
}

// The line ends at the back of the system's text are cut off so that report can join it into a
// single line. The result is empty when the system has no text for the code.
std::string system_text(HRESULT hr)
{
    const char16_t* found = wq::platform::system_message_text(static_cast<DWORD>(hr));
    std::string text = found ? to_utf8(found) : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// A wrong command line: the message goes to standard error and is kept for
// the JSON object a script asked for.
std::string& usage_message()
{
    // One string for the whole run, written by usage_error or by main and read by
    // wrong_command_line.
    static std::string message;
    return message;
}

void usage_error(const std::string& message)
{
    std::cerr << "ylks: " << message << "\n";
    // Standard error gets every message passed here, but the JSON object keeps the first one.
    if (usage_message().empty()) usage_message() = message;
}

class session {
 public:
    // Keeps a reference to the parsed command line, which therefore must outlive the session; main
    // declares it in the outer block.
    session(const parsed& p) : args(p), passwords(p.password_fd) {}
    ~session()
    {
        // The object has to be released while COM is still initialised, so the order of these two
        // lines matters. CoUninitialize is called just to balance a CoInitialize that succeeded.
        if (object) object->Release();
        if (initialised) CoUninitialize();
    }

    // The management object, made on first use; null (reported) when it cannot be had.
    YL_local_provider_com_i* management()
    {
        if (object) return object;
        // S_FALSE, which CoInitialize returns when the thread was already initialised, counts as
        // success here and needs its CoUninitialize as well. A failure does not end the attempt;
        // its effect shows in the result of CoCreateInstance.
        initialised = SUCCEEDED(CoInitialize(nullptr));
        const HRESULT hr = CoCreateInstance(CLSID_yl_local_provider_com, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_yl_local_provider_com, reinterpret_cast<void**>(&object));
        if (FAILED(hr) || !object) {
            // Cleared so that the destructor releases nothing and a later call would try again
            // rather than return a bad pointer.
            object = nullptr;
            report(hr, "the management object is not available (run \"ylks register\" first)");
            return nullptr;
        }
        return object;
    }

    // Reports a failing result code; the exit status to end with.
    int report(HRESULT hr, const std::string& what)
    {
        // The code is shown in hexadecimal and as the signed number that the JSON object carries:
        // 0x80070057 also appears as -2147024809. The two texts are looked up separately, since
        // either may be empty.
        const std::string meaning = meaning_of(hr);
        const std::string system = system_text(hr);
        std::string line = std::string("ylks: ") + args.cmd->name + ": " + what + ": result " + hex32(static_cast<uint32_t>(hr)) +
                           " (" + std::to_string(hr) + ")";
        if (!meaning.empty()) line += ", " + meaning;
        if (!system.empty()) line += ": " + system;
        std::cerr << line << "\n";
        out.add_bool("ok", false);
        out.add_number("code", hr);
        // Scripts get the management interface's meaning when there is one and the system's text
        // otherwise. Code 2 thus has the message "no key store on the drive", while the system's
        // own wording for it goes into system_message.
        out.add("message", meaning.empty() ? system : meaning);
        if (!system.empty()) out.add("system_message", system);
        // Tells main that out already describes the failure, so that a status of exit_usage does
        // not make it print the usage message instead.
        reported = true;
        return exit_failed;
    }

    // Reports a password that could not be had or was refused.
    int refuse_password(const std::string& why)
    {
        // There is no result code to give here, so the object gets ok and message but no code
        // field. A caller returns this status and must not go on to report or done, which would
        // add ok a second time.
        std::cerr << "ylks: " << args.cmd->name << ": " << why << "\n";
        out.add_bool("ok", false);
        out.add("message", why);
        reported = true;
        return exit_password;
    }

    // A new password, asked twice and checked with the password verifier.
    // where names the store or drive the prompt shows.
    bool new_password(const std::string& where, WQ_string& password, int& status)
    {
        // With a descriptor, fresh reads one line and leaves mismatch false. At the prompt a
        // mismatch comes back with why empty, so its text is fetched from the verifier, with a
        // fixed sentence in reserve. Every failing path sets status to 3; on success status is
        // left as it was.
        bool mismatch = false;
        std::string why;
        if (!passwords.fresh(WQ_path(std::u16string_view(from_utf8(where))), password, &mismatch, &why)) {
            if (mismatch) {
                const WQ_string text = YL_password_verifier::status_string(YL_password_mismatch, nullptr, nullptr, nullptr);
                status = refuse_password(text.is_empty() ? "the passwords do not match" : to_utf8(text.view()));
            } else {
                status = refuse_password(why);
            }
            return false;
        }
        return meets_policy(password, status);
    }

    // The password verifier's checks (the user's names, then the policy's
    // complexity); false with the status to end with when it refuses.
    bool meets_policy(const WQ_string& password, int& status)
    {
        const DWORD code = YL_password_verifier::verify_password(password.get_text(), nullptr, nullptr, nullptr, nullptr,
                                                                 nullptr, YL_verify_user_names, nullptr);
        if (code == YL_password_ok) return true;
        const WQ_string text = YL_password_verifier::status_string(code, nullptr, nullptr, nullptr);
        // The number goes out beside the message so that a script can tell the reasons for a
        // refusal apart without reading the text.
        out.add_number("password_status", code);
        status = refuse_password("the new password is refused: " + to_utf8(text.view()));
        return false;
    }

    // Serves the commands that pass a password themselves, create-key and check-password, and the
    // loop that gathers answers for the stores' prompts. No policy check happens here;
    // run_check_password makes its own by calling meets_policy afterwards.
    bool existing_password(const std::string& where, WQ_string& password, int& status)
    {
        std::string why;
        if (passwords.existing(WQ_path(std::u16string_view(from_utf8(where))), password, &why)) return true;
        status = refuse_password(why);
        return false;
    }

    // With passwords from a descriptor, the stores' own prompts are answered
    // from it too: one line for each store that will ask (a password store),
    // in the order they ask.
    bool answer_store_prompts(const std::vector<std::string>& stores_that_ask, int& status)
    {
        // At the prompt there is nothing to prepare, as the stores show their own dialogs later.
        // With a descriptor the lines are read now, so a command must call this before it reads a
        // new password and before the management call that raises the prompts. If a line is
        // missing, nothing is scripted and the command ends with status 3.
        if (!passwords.from_descriptor() || stores_that_ask.empty()) return true;
        std::vector<WQ_string> lines;
        for (const std::string& where : stores_that_ask) {
            WQ_string line;
            if (!existing_password(where, line, status)) return false;
            lines.push_back(line);
        }
        ylks::answer_store_prompts(lines);
        return true;
    }

    const parsed& args;
    ylks::output out;
    ylks::password_reader passwords;
    bool reported = false;

 private:
    // Owned by the session and released once, in the destructor; the commands borrow the pointer
    // from management() and must not release it.
    YL_local_provider_com_i* object = nullptr;
    bool initialised = false;
};

// The root of the command's first word, or a usage error.
bool drive_word(const parsed& p, size_t index, std::string& root)
{
    // root is written even when the word is refused, so it may be used after true alone. words.at
    // finds its word because main has checked the count.
    root = drive_root(p.words.at(index));
    if (is_drive(root)) return true;
    usage_error(std::string(p.cmd->name) + ": not a drive: " + p.words.at(index) + " (give E:, E:\\ or \\\\server\\share)");
    return false;
}

bool key_word(const parsed& p, size_t index, GUID& key)
{
    const std::u16string text = from_utf8(p.words.at(index));
    if (WQ_parse_guid(text.c_str(), text.size(), key)) return true;
    // The word is repeated as it was typed, so the user can see what was read. key is meant for
    // use after true alone.
    usage_error(std::string(p.cmd->name) + ": not a key id: " + p.words.at(index) +
                " (a GUID such as {01234567-89AB-CDEF-0123-456789ABCDEF})");
    return false;
}

// A file named on the command line as the management object takes it: a
// logical path ("C:\x.wks", "\\server\share\x.wks") as it stands, a host
// path (absolute or from the current folder) turned into its logical path.
bool file_word(const parsed& p, size_t index, std::string& logical)
{
    const std::string& given = p.words.at(index);
    // A colon in second place or two leading backslashes mark a logical path, so C:\x.wks passes
    // through unconverted. A host file whose own name has a colon there has to be written with a
    // folder in front, such as ./a:b.
    const bool is_logical = (given.size() >= 2 && given[1] == ':') || given.rfind("\\\\", 0) == 0;
    if (is_logical) {
        logical = given;
        return true;
    }
    std::error_code ignored;
    // The file need not exist, which export-key relies on for its target: the path is worked out
    // as text, so from /home/u the name ../k.wks becomes /home/k.wks. If the current folder cannot
    // be had, the result is empty and the word is refused below.
    const std::string host = std::filesystem::absolute(given, ignored).lexically_normal().string();
    std::u16string converted;
    if (!host.empty() && wq::platform::host_to_logical(host, converted)) {
        logical = to_utf8(converted);
        return true;
    }
    usage_error(std::string(p.cmd->name) + ": no drive holds " + given);
    return false;
}

int done(session& s, const std::string& line)
{
    // Called last on success, so ok follows the command's own fields in the object. An empty line
    // means that the command has already said what it has to say, as drives and list do.
    s.out.add_bool("ok", true);
    if (!line.empty()) s.out.say(line);
    return exit_ok;
}

// The certificate a command names, as the VARIANT the interface takes.
bool certificate_arg(session& s, const std::string& given, ylks::chosen_certificate& cert, VARIANT& variant,
                     int& status)
{
    std::string why;
    if (!cert.choose(given, &why)) {
        std::cerr << "ylks: " << s.args.cmd->name << ": " << why << "\n";
        s.out.add_bool("ok", false);
        s.out.add("message", why);
        s.reported = true;
        // The status is that of a wrong command line, but reported is set, so main prints this
        // object with the certificate's own message instead of the usage message.
        status = exit_usage;
        return false;
    }
    // A missing private key does not stop the command. The warning goes to standard error and is
    // not part of the JSON object.
    if (!cert.has_private_key())
        std::cerr << "ylks: warning: the private key of " << cert.subject()
                  << " is not in your \"MY\" store; a key store protected by it cannot be unlocked until it is\n";
    VariantInit(&variant);
    // The variant borrows the certificate context by address, so cert must live until the
    // management call has returned; callers keep both in one scope. The variant owns nothing, so
    // it needs no VariantClear.
    variant.vt = VT_BYREF;
    variant.byref = const_cast<CERT_CONTEXT*>(cert.context());
    s.out.add("certificate", cert.subject());
    if (!cert.thumbprint().empty()) s.out.add("thumbprint", cert.thumbprint());
    return true;
}

// -- Commands that answer where stores are -----------------------------------

int run_drives(session& s, const parsed& p)
{
    LONG mask = YL_store_mask_any;
    const std::string kind = p.get("--kind");
    // The kind is checked before the management object is made, so a wrong word is answered as a
    // usage error even where the object is not registered.
    if (kind == "password") mask = YL_store_kind_password;
    else if (kind == "certificate") mask = YL_store_kind_certificate;
    else if (!kind.empty() && kind != "any") {
        usage_error("drives: --kind is password, certificate or any");
        return exit_usage;
    }
    auto* m = s.management();
    if (!m) return exit_failed;
    bstr_holder list;
    // Naming a kind implies --with-store, and this holds for any as well: "drives --kind any" asks
    // for the drives that hold a store, while plain "drives" does not filter by store.
    const HRESULT hr = m->keystore_drives(p.has("--with-store") || !kind.empty(), mask, list.receive());
    if (hr != S_OK) return s.report(hr, "cannot list the drives");
    const auto drives = list_of(list.get());
    for (const std::string& d : drives) s.out.say(d);
    s.out.add_texts("drives", drives);
    return done(s, "");
}

// The two commands differ in the management call, the name of the answer's field and the failure
// message. The answer is both printed as the plain line and added to the object.
int run_folder_or_path(session& s, const parsed& p, bool path)
{
    std::string drive;
    if (!drive_word(p, 0, drive)) return exit_usage;
    auto* m = s.management();
    if (!m) return exit_failed;
    bstr_holder d(make_bstr(drive)), answer;
    const HRESULT hr = path ? m->keystore_path(d.get(), answer.receive()) : m->keystore_folder(d.get(), answer.receive());
    if (hr != S_OK) return s.report(hr, path ? "no key store on " + drive : "no key-store folder for " + drive);
    s.out.add("drive", drive);
    s.out.add(path ? "path" : "folder", text_of(answer.get()));
    return done(s, text_of(answer.get()));
}

int run_folder(session& s, const parsed& p) { return run_folder_or_path(s, p, false); }
int run_path(session& s, const parsed& p) { return run_folder_or_path(s, p, true); }

int run_type(session& s, const parsed& p)
{
    std::string drive;
    if (!drive_word(p, 0, drive)) return exit_usage;
    auto* m = s.management();
    if (!m) return exit_failed;
    bstr_holder d(make_bstr(drive));
    // The value is read after S_OK alone. Every kind other than password is then named
    // certificate.
    LONG kind = YL_store_kind_none;
    const HRESULT hr = m->keystore_type(d.get(), &kind);
    if (hr != S_OK) return s.report(hr, "cannot tell the kind of the key store on " + drive);
    const std::string name = kind == YL_store_kind_password ? "password" : "certificate";
    s.out.add("drive", drive);
    s.out.add("type", name);
    return done(s, name);
}

int run_find_key(session& s, const parsed& p)
{
    GUID key{};
    if (!key_word(p, 0, key)) return exit_usage;
    auto* m = s.management();
    if (!m) return exit_failed;
    bstr_holder list;
    const HRESULT hr = m->keystore_find_key(key, list.receive());
    if (hr != S_OK) return s.report(hr, "no drive holds the key " + p.words[0]);
    const auto drives = list_of(list.get());
    for (const std::string& d : drives) s.out.say(d);
    // The key is written back in the form WQ_guid prints, while the failure message above repeats
    // the word as typed, so the two can differ in spelling for the same key.
    s.out.add("key", WQ_guid(key).get_narrow_text());
    s.out.add_texts("drives", drives);
    return done(s, "");
}

// -- Commands that change stores ----------------------------------------------

// The drive's store file, or the drive itself when it has none.
std::string store_path_of(YL_local_provider_com_i* m, const std::string& drive)
{
    bstr_holder d(make_bstr(drive)), path;
    // A failure is not reported here: the drive stands in for the file, which still tells the user
    // in a prompt which store is meant.
    return m->keystore_path(d.get(), path.receive()) == S_OK ? text_of(path.get()) : drive;
}

// The kind of the drive's store (0 when it has none or it cannot be opened).
LONG kind_of_drive(YL_local_provider_com_i* m, const std::string& drive)
{
    bstr_holder d(make_bstr(drive));
    LONG kind = YL_store_kind_none;
    // A result other than S_OK becomes none, whatever kind may hold. asking then expects no prompt
    // from the drive, and the operation that follows reports the failure itself.
    return m->keystore_type(d.get(), &kind) == S_OK ? kind : YL_store_kind_none;
}

// The kind of a store file, read without unlocking it.
DWORD kind_of_file(const std::string& path)
{
    YL_key_store opener(nullptr);
    // The store returned belongs to the caller, so a unique_ptr deletes it on return. A null store
    // means that the file could not be opened; its kind is then none and run_import expects no
    // prompt from it.
    std::unique_ptr<YL_key_store> store(opener.open_store(WQ_path(std::u16string_view(from_utf8(path)))));
    return store ? store->get_type() : YL_store_none;
}

// The keys of a store file without their secrets.
YL_encryption_keys public_keys_of(const std::string& path)
{
    YL_encryption_keys keys;
    YL_key_store opener(nullptr);
    std::unique_ptr<YL_key_store> store(opener.open_store(WQ_path(std::u16string_view(from_utf8(path)))));
    // A store that cannot be opened and a store without keys both give an empty set, so a caller
    // cannot tell them apart by the result. No password is involved, so the commands can list keys
    // before and after a change without using a line of the descriptor.
    if (store) store->get_public_keys(keys);
    return keys;
}

std::string guid_text(const GUID& g) { return WQ_guid(g).get_narrow_text(); }

// The stores of these drives that will prompt by themselves (password stores).
std::vector<std::string> asking(YL_local_provider_com_i* m, const std::string& drive)
{
    // The answer holds one path or none. A certificate store gives none, because reading a line
    // for it from the descriptor would use up the one meant for a new password.
    if (kind_of_drive(m, drive) != YL_store_kind_password) return {};
    return {store_path_of(m, drive)};
}

// The path of the drive's store after a change, for the report.
void add_store_path(session& s, YL_local_provider_com_i* m, const std::string& drive)
{
    bstr_holder d(make_bstr(drive)), path;
    if (m->keystore_path(d.get(), path.receive()) == S_OK) s.out.add("path", text_of(path.get()));
}

// Runs the form of an operation that --certificate asks for, or else its
// password form with a new password; the exit status, or -1 when the
// operation succeeded.
int run_protected(session& s, const parsed& p, const std::string& drive, const std::string& what,
                  const std::function<HRESULT(BSTR, const VARIANT&)>& by_certificate,
                  const std::function<HRESULT(BSTR, BSTR)>& by_password)
{
    // The value -1 lies outside the exit statuses 0 to 3, so callers test for status >= 0 and
    // return early. On -1 the field ok has not been added yet; the caller does so through done.
    bstr_holder d(make_bstr(drive));
    HRESULT hr = S_OK;
    int status = exit_ok;
    if (p.has("--certificate")) {
        ylks::chosen_certificate cert;
        VARIANT v;
        // cert and v share this block so that the context is still alive when by_certificate uses
        // it. No password is read in this branch, so the descriptor is left untouched.
        if (!certificate_arg(s, p.get("--certificate"), cert, v, status)) return status;
        hr = by_certificate(d.get(), v);
    } else {
        WQ_string password;
        // The password has to pass the policy before by_password runs, so a refused one changes
        // nothing on the drive.
        if (!s.new_password(drive, password, status)) return status;
        bstr_holder pw(make_bstr(password));
        hr = by_password(d.get(), pw.get());
    }
    if (hr != S_OK) return s.report(hr, what);
    s.out.add("drive", drive);
    return -1;
}

int run_create(session& s, const parsed& p)
{
    std::string drive;
    if (!drive_word(p, 0, drive)) return exit_usage;
    auto* m = s.management();
    if (!m) return exit_failed;
    // The lambdas pick one of the two overloads of keystore_create by the type of their second
    // argument, a VARIANT or a BSTR. They capture by reference, which works because run_protected
    // calls them before it returns.
    const int status = run_protected(
        s, p, drive, "cannot create a key store on " + drive,
        [&](BSTR d, const VARIANT& certificate) { return m->keystore_create(d, certificate); },
        [&](BSTR d, BSTR password) { return m->keystore_create(d, password); });
    if (status >= 0) return status;
    add_store_path(s, m, drive);
    return done(s, std::string("created a ") + (p.has("--certificate") ? "certificate" : "password") +
                       " key store on " + drive);
}

bool parse_timeout(const parsed& p, DWORD& timeout)
{
    const std::string t = p.get("--timeout");
    if (t.empty() || t == "default") {
        // The top two values stand for default and infinite, so a number may go up to 4294967293,
        // one below the value for default. Leaving the option out means default.
        timeout = 0xfffffffe;
        return true;
    }
    if (t == "infinite") {
        timeout = 0xffffffff;
        return true;
    }
    char* end = nullptr;
    const unsigned long long n = std::strtoull(t.c_str(), &end, 10);
    // *end refuses trailing text such as 10m. The minus sign is tested by itself because strtoull
    // accepts one and wraps the value round, so that -4294967295 would not be caught by the upper
    // limit on every platform.
    if (!end || *end || t[0] == '-' || n >= 0xfffffffe) {
        usage_error(std::string(p.cmd->name) + ": --timeout is a number, default or infinite");
        return false;
    }
    timeout = static_cast<DWORD>(n);
    return true;
}

int run_create_key(session& s, const parsed& p)
{
    std::string drive;
    DWORD timeout = 0;
    // Both words are settled before the management object is made. If the drive is wrong the
    // timeout is not looked at, so one message is printed.
    if (!drive_word(p, 0, drive) || !parse_timeout(p, timeout)) return exit_usage;
    auto* m = s.management();
    if (!m) return exit_failed;
    bstr_holder d(make_bstr(drive)), name(make_bstr(p.words[1]));
    LONG kind = YL_store_kind_none;
    HRESULT hr = m->keystore_type(d.get(), &kind);
    if (hr != S_OK) return s.report(hr, "no usable key store on " + drive);
    const std::string path = store_path_of(m, drive);
    // The management call gives back just a result code, so the new key's id has to be found by
    // comparison: the public keys are listed before the call and again after it.
    const YL_encryption_keys before = public_keys_of(path);
    const BOOL personal = p.has("--personal") ? 1 : 0;
    // A certificate store takes no password in the call, so none is asked for. A password store
    // gets it as an argument, which is why the scripted answers of answer_store_prompts are not
    // used here.
    if (kind == YL_store_kind_certificate) {
        hr = m->keystore_create_key(d.get(), name.get(), timeout, personal);
    } else {
        WQ_string password;
        int status = exit_ok;
        if (!s.existing_password(path, password, status)) return status;
        bstr_holder pw(make_bstr(password));
        hr = m->keystore_create_key(d.get(), pw.get(), name.get(), timeout, personal);
    }
    if (hr != S_OK) return s.report(hr, "cannot create the key " + p.words[1]);
    std::string id;
    for (const YL_encryption_key& key : public_keys_of(path)) {
        bool known = false;
        // A key is known when some earlier key does not differ from it. With A and B before and A,
        // B and C after, C alone is left and gives the id; if several were new, the last one with
        // a guid would win. id stays empty when nothing new is found, for instance if the file
        // could not be opened again.
        for (const YL_encryption_key& old : before) known = known || !old.differs(key);
        if (!known && key.guid()) id = guid_text(*key.guid());
    }
    s.out.add("drive", drive);
    s.out.add("name", p.words[1]);
    if (!id.empty()) s.out.add("key", id);
    // The bare id is the plain output, so a script can capture it directly. Without an id a
    // sentence takes its place and the object has no key field, though ok is still true.
    return done(s, id.empty() ? "created the key " + p.words[1] : id);
}

int run_delete_key(session& s, const parsed& p)
{
    std::string drive;
    GUID key{};
    if (!drive_word(p, 0, drive) || !key_word(p, 1, key)) return exit_usage;
    auto* m = s.management();
    if (!m) return exit_failed;
    int status = exit_ok;
    // The answers must be in place before keystore_delete_key, because the store raises its prompt
    // during that call. With a descriptor, one line unlocks a password store, and a certificate
    // store uses none.
    if (!s.answer_store_prompts(asking(m, drive), status)) return status;
    bstr_holder d(make_bstr(drive));
    const HRESULT hr = m->keystore_delete_key(d.get(), key);
    if (hr != S_OK) return s.report(hr, "cannot delete the key " + p.words[1]);
    s.out.add("key", guid_text(key));
    return done(s, "deleted the key " + guid_text(key));
}

int run_rename_key(session& s, const parsed& p)
{
    std::string drive;
    GUID key{};
    if (!drive_word(p, 0, drive) || !key_word(p, 1, key)) return exit_usage;
    auto* m = s.management();
    if (!m) return exit_failed;
    int status = exit_ok;
    // Renaming needs the store unlocked just as deleting does, so the same preparation comes
    // before the call.
    if (!s.answer_store_prompts(asking(m, drive), status)) return status;
    bstr_holder d(make_bstr(drive)), name(make_bstr(p.words[2]));
    const HRESULT hr = m->keystore_rename_key(d.get(), key, name.get());
    if (hr != S_OK) return s.report(hr, "cannot rename the key " + p.words[1]);
    s.out.add("key", guid_text(key));
    s.out.add("name", p.words[2]);
    return done(s, "renamed the key " + guid_text(key) + " to " + p.words[2]);
}

int run_export_key(session& s, const parsed& p)
{
    std::string drive;
    GUID key{};
    if (!drive_word(p, 0, drive) || !key_word(p, 1, key)) return exit_usage;
    auto* m = s.management();
    if (!m) return exit_failed;
    std::string target;
    // The target is resolved before a password is read, so a bad file name ends the command
    // without using up a line of the descriptor.
    if (!file_word(p, 2, target)) return exit_usage;
    int status = exit_ok;
    // Two passwords are in play: for a password store the first line unlocks the drive's store and
    // the second protects the new file. For a certificate store the first line is already the new
    // file's password.
    if (!s.answer_store_prompts(asking(m, drive), status)) return status;
    WQ_string password;
    if (!s.new_password(target, password, status)) return status;
    bstr_holder d(make_bstr(drive)), file(make_bstr(target)), pw(make_bstr(password));
    const HRESULT hr = m->keystore_export_key(d.get(), key, file.get(), pw.get());
    if (hr != S_OK) return s.report(hr, "cannot export the key " + p.words[1]);
    s.out.add("key", guid_text(key));
    s.out.add("file", target);
    return done(s, "exported the key to " + target);
}

int run_import(session& s, const parsed& p)
{
    std::string drive;
    if (!drive_word(p, 0, drive)) return exit_usage;
    // --existing keeps the drive's store with its own protection, while --certificate sets the
    // protection of a new store, so the two cannot be combined.
    if (p.has("--certificate") && p.has("--existing")) {
        usage_error("import: --existing and --certificate exclude each other");
        return exit_usage;
    }
    auto* m = s.management();
    if (!m) return exit_failed;
    std::string source_path;
    if (!file_word(p, 1, source_path)) return exit_usage;
    bstr_holder d(make_bstr(drive)), source(make_bstr(source_path));
    // The source asks for its password when it is a password store, and
    // then, with --existing, the drive's store for its own.
    std::vector<std::string> stores_that_ask;
    // With a password store as the source, its password is the first line. The second is the
    // drive's store's password with --existing, or the new password that run_protected reads
    // without it. A certificate store as the source takes no line, so the rest move up by one.
    if (kind_of_file(source_path) == YL_store_password) stores_that_ask.push_back(source_path);
    if (p.has("--existing"))
        for (const std::string& store : asking(m, drive)) stores_that_ask.push_back(store);
    int prompts_status = exit_ok;
    if (!s.answer_store_prompts(stores_that_ask, prompts_status)) return prompts_status;
    if (p.has("--existing")) {
        // The keys join the drive's store; a null password says so.
        const HRESULT hr = m->keystore_import(d.get(), source.get(), static_cast<BSTR>(nullptr));
        if (hr != S_OK) return s.report(hr, "cannot import " + source_path);
        // Added here because run_protected does so in the other branch; one drive field comes out
        // either way.
        s.out.add("drive", drive);
    } else {
        const int status = run_protected(
            s, p, drive, "cannot import " + source_path,
            [&](BSTR target, const VARIANT& certificate) { return m->keystore_import(target, source.get(), certificate); },
            [&](BSTR target, BSTR password) { return m->keystore_import(target, source.get(), password); });
        if (status >= 0) return status;
    }
    add_store_path(s, m, drive);
    return done(s, "imported the keys of " + source_path + " on " + drive);
}

int run_recover(session& s, const parsed& p)
{
    std::string drive;
    if (!drive_word(p, 0, drive)) return exit_usage;
    auto* m = s.management();
    if (!m) return exit_failed;
    // No answers to store prompts are prepared here, so from a descriptor the first line read is
    // the new password. With --certificate no line is read.
    const int status = run_protected(
        s, p, drive, "cannot recover the key store on " + drive,
        [&](BSTR d, const VARIANT& certificate) { return m->keystore_recover(d, certificate); },
        [&](BSTR d, BSTR password) { return m->keystore_recover(d, password); });
    if (status >= 0) return status;
    return done(s, "recovered the key store on " + drive);
}

// Checks a candidate against the store's last password and its history.
HRESULT check_candidate(YL_local_provider_com_i* m, BSTR drive, BSTR candidate, std::string& why)
{
    // why is filled in for a refusal alone; other failing codes leave it empty and are for report
    // to explain. The history is asked after the last password has been ruled out, so repeating
    // the last one gets its own message.
    HRESULT hr = m->keystore_verify_last_password(drive, candidate);
    if (hr == YL_mgmt_refused) {
        why = to_utf8(YL_password_verifier::status_string(YL_password_is_last, nullptr, nullptr, nullptr).view());
        return hr;
    }
    if (hr != S_OK) return hr;
    hr = m->keystore_verify_password_history(drive, candidate);
    if (hr == YL_mgmt_refused)
        why = to_utf8(YL_password_verifier::status_string(YL_password_reused, nullptr, nullptr, nullptr).view());
    return hr;
}

int run_change_password(session& s, const parsed& p)
{
    std::string drive;
    if (!drive_word(p, 0, drive)) return exit_usage;
    auto* m = s.management();
    if (!m) return exit_failed;
    // A password store asks for its current password before it takes the new one.
    int status = exit_ok;
    if (!s.answer_store_prompts(asking(m, drive), status)) return status;
    WQ_string password;
    // For a password store on a descriptor, the current password was taken by the call above and
    // this reads the next line. The script set up for the store is not used up here, because fresh
    // then reads the descriptor instead of showing a prompt.
    if (!s.new_password(drive, password, status)) return status;
    bstr_holder d(make_bstr(drive)), pw(make_bstr(password));
    std::string why;
    // The checks run before keystore_change_token, so a refused candidate leaves the store as it
    // was. A refusal ends with status 3, while a check that could not be made ends with 1.
    HRESULT hr = check_candidate(m, d.get(), pw.get(), why);
    if (hr == YL_mgmt_refused) return s.refuse_password("the new password is refused: " + why);
    if (hr != S_OK) return s.report(hr, "cannot check the new password");
    hr = m->keystore_change_token(d.get(), pw.get());
    if (hr != S_OK) return s.report(hr, "cannot change the password of the key store on " + drive);
    s.out.add("drive", drive);
    add_store_path(s, m, drive);
    return done(s, "changed the password of the key store on " + drive);
}

int run_change_certificate(session& s, const parsed& p)
{
    std::string drive;
    if (!drive_word(p, 0, drive)) return exit_usage;
    auto* m = s.management();
    if (!m) return exit_failed;
    ylks::chosen_certificate cert;
    VARIANT v;
    int status = exit_ok;
    // The certificate is settled before a password line is read, so a wrong CERT leaves the
    // descriptor untouched. cert stays in scope to the end because v points at its context and the
    // final message uses its subject.
    if (!certificate_arg(s, p.words[1], cert, v, status)) return status;
    // A password store asks for its password while its keys are read.
    if (!s.answer_store_prompts(asking(m, drive), status)) return status;
    bstr_holder d(make_bstr(drive));
    const HRESULT hr = m->keystore_change_token(d.get(), v);
    if (hr != S_OK) return s.report(hr, "cannot change the certificate of the key store on " + drive);
    s.out.add("drive", drive);
    add_store_path(s, m, drive);
    return done(s, "the key store on " + drive + " is now protected by " + cert.subject());
}

int run_check_password(session& s, const parsed& p)
{
    std::string drive;
    if (!drive_word(p, 0, drive)) return exit_usage;
    auto* m = s.management();
    if (!m) return exit_failed;
    WQ_string password;
    int status = exit_ok;
    // existing_password asks once, which suits a candidate that is tested and not stored;
    // new_password would ask twice at the prompt.
    if (!s.existing_password(drive, password, status)) return status;
    if (!s.meets_policy(password, status)) {
        // acceptable is false for a refusal by the policy and for one by the store alike. It is
        // absent when the check itself fails, so a script must not read a missing field as a no.
        s.out.add_bool("acceptable", false);
        return status;
    }
    bstr_holder d(make_bstr(drive)), pw(make_bstr(password));
    std::string why;
    const HRESULT hr = check_candidate(m, d.get(), pw.get(), why);
    if (hr == YL_mgmt_refused) {
        s.out.add_bool("acceptable", false);
        return s.refuse_password("the password is refused: " + why);
    }
    if (hr != S_OK) return s.report(hr, "cannot check the password");
    s.out.add_bool("acceptable", true);
    return done(s, "the password may be used");
}

int run_list(session& s, const parsed& p)
{
    std::string drive;
    if (!drive_word(p, 0, drive)) return exit_usage;
    auto* m = s.management();
    if (!m) return exit_failed;
    bstr_holder d(make_bstr(drive)), path;
    const HRESULT hr = m->keystore_path(d.get(), path.receive());
    if (hr != S_OK) return s.report(hr, "no key store on " + drive);
    const std::string file = text_of(path.get());
    // The keys are read straight from the file, with no unlocking and no prompt. An empty set
    // gives an empty array and no plain lines, and the command still succeeds.
    const YL_encryption_keys keys = public_keys_of(file);
    std::vector<ylks::row> rows;
    for (const YL_encryption_key& key : keys) {
        const char16_t* name = nullptr;
        const char16_t* created = nullptr;
        const YL_key_id* id = nullptr;
        const char16_t* context = nullptr;
        key.get_name(&name);
        key.get_creation_time(&created);
        // The conditions run from left to right and stop at the first that fails, so id is not
        // followed unless get_key_id reported success. A key without a context is not personal.
        const bool personal = key.get_key_id(&id) && id->get_key_context(&context) && context &&
                              std::u16string_view(context) == YL_personal_key_context;
        const std::string id_text = key.guid() ? guid_text(*key.guid()) : "";
        // The pointers start as null, so a key that supplies no name or time gets empty text. Each
        // row therefore has the same four fields, which a script can read without testing for
        // them.
        const std::string name_text = name ? to_utf8(name) : "";
        const std::string created_text = created ? to_utf8(created) : "";
        s.out.say(id_text + "  " + created_text + "  " + name_text + (personal ? "  (personal)" : ""));
        rows.push_back({{"key", ylks::scalar::of_text(id_text)},
                        {"name", ylks::scalar::of_text(name_text)},
                        {"created", ylks::scalar::of_text(created_text)},
                        {"personal", ylks::scalar::of_bool(personal)}});
    }
    s.out.add("drive", drive);
    s.out.add("path", file);
    s.out.add_rows("keys", rows);
    return done(s, "");
}

int run_register(session& s, const parsed& p)
{
    std::u16string module;
    if (!p.words.empty()) {
        module = from_utf8(p.words[0]);
        // A word that begins with / is a host path and is converted; another form, such as
        // C:\tools\x.dll, is written as given.
        if (!p.words[0].empty() && p.words[0][0] == '/' && !wq::platform::host_to_logical(p.words[0], module)) {
            usage_error("register: no logical path for " + p.words[0]);
            return exit_usage;
        }
    } else {
        // The module beside this program.
        std::u16string self = wq::platform::module_file_name(nullptr);
        // The backslash is kept: C:\tools\ylks.exe has its last one at index 8, so the first 9
        // characters, C:\tools\, come before the module's name. Without a backslash the bare name
        // is used.
        const size_t slash = self.rfind(u'\\');
        module = (slash == std::u16string::npos ? std::u16string() : self.substr(0, slash + 1)) + u"GvdJpLocalProvider.dll";
    }
    // The class id is the one that management() passes to CoCreateInstance. COM looks under its
    // InprocServer32 key for the module to load, so the two must stay the same.
    const std::u16string key =
        u"Software\\Classes\\CLSID\\" + std::u16string(WQ_guid(CLSID_yl_local_provider_com).get_text()) + u"\\InprocServer32";
    const DWORD error = wq::platform::registry::write_string(wq::platform::registry::root_key::local_machine, key, u"", module);
    // The Win32 error is wrapped so that report can treat it like the other results: error 5
    // becomes 0x80070005. This command does not call management(), so it works before the object
    // can be reached.
    if (error != 0) return s.report(HRESULT_FROM_WIN32(error), "cannot write the registration");
    s.out.add("module", to_utf8(module));
    return done(s, "registered " + to_utf8(module));
}

const std::vector<command>& commands()
{
    // Built on the first call and kept until exit. parse stores a pointer to an entry, so the
    // table must not change afterwards. Flags and valued options are separate lists because parse
    // looks for a value just for the second.
    static const std::vector<command> all = {
        {"drives", "drives [--with-store] [--kind password|certificate|any]",
         "Lists the drives that may hold a key store: the profile drive first, then every removable drive.\n"
         "With --with-store only drives that hold a store (of the kind given with --kind).",
         0, {"--with-store"}, {"--kind"}, run_drives},
        {"folder", "folder DRIVE", "Shows the key-store folder of a drive (whether it exists or not).", 1, {}, {}, run_folder},
        {"path", "path DRIVE", "Shows the key store file of a drive.", 1, {}, {}, run_path},
        {"type", "type DRIVE", "Shows the kind of the drive's key store: password or certificate.", 1, {}, {}, run_type},
        {"find-key", "find-key KEY-ID", "Lists the drives whose key store holds the key.", 1, {}, {}, run_find_key},
        {"create", "create DRIVE [--certificate CERT]",
         "Creates a key store on the drive, protected by a new password (asked twice and checked\n"
         "against the password policy) or by a certificate.",
         1, {}, {"--certificate"}, run_create},
        {"create-key", "create-key DRIVE NAME [--timeout MINUTES|default|infinite] [--personal]",
         "Adds a new key to the drive's key store; a password store asks for its password.\n"
         "--personal marks the key as the user's default local key.",
         2, {"--personal"}, {"--timeout"}, run_create_key},
        {"delete-key", "delete-key DRIVE KEY-ID", "Deletes a key from the drive's key store (the store asks to be unlocked).",
         2, {}, {}, run_delete_key},
        {"rename-key", "rename-key DRIVE KEY-ID NAME", "Renames a key of the drive's key store.", 3, {}, {}, run_rename_key},
        {"export-key", "export-key DRIVE KEY-ID FILE",
         "Exports one key into a new key store file protected by a new password. FILE must not exist.", 3, {}, {},
         run_export_key},
        {"import", "import DRIVE SOURCE [--existing | --certificate CERT]",
         "Imports every key of the key store file SOURCE: into a new store on the drive protected by a new\n"
         "password (or a certificate), or with --existing into the drive's store.",
         2, {"--existing"}, {"--certificate"}, run_import},
        {"recover", "recover DRIVE [--certificate CERT]",
         "Re-protects the drive's key store through its recovery key after the password (or certificate) was lost.",
         1, {}, {"--certificate"}, run_recover},
        {"change-password", "change-password DRIVE",
         "Protects the drive's key store with a new password; the new password is checked against the\n"
         "policy, the last password and the store's history first.",
         1, {}, {}, run_change_password},
        {"change-certificate", "change-certificate DRIVE CERT", "Protects the drive's key store with another certificate.",
         2, {}, {}, run_change_certificate},
        {"check-password", "check-password DRIVE",
         "Tells whether a candidate new password may be used: it meets the password policy and is neither\n"
         "the last one nor in the store's history.", 1, {}, {},
         run_check_password},
        {"list", "list DRIVE", "Lists the keys of the drive's key store by name, id and creation time (no secrets).", 1, {},
         {}, run_list},
        {"register", "register [MODULE]",
         "Registers the provider module (by default GvdJpLocalProvider beside ylks) as the management\n"
         "object's in-process server in the settings store.",
         -1, {}, {}, run_register},
    };
    return all;
}

constexpr const char* general_help =
    "usage: ylks [--json] [--password-fd N] COMMAND [ARGUMENTS]\n"
    "       ylks COMMAND --help\n"
    "\n"
    "Manages your key stores. A DRIVE is given as E:, E:\\ or \\\\server\\share; a KEY-ID is a GUID.\n"
    "A CERT is a subject or serial number of a certificate in your \"MY\" store, or a certificate file.\n"
    "\n"
    "Options:\n"
    "  --json            print the outcome as one JSON object on standard output\n"
    "  --password-fd N   read passwords from descriptor N, one per line, instead of the prompt\n"
    "                    (passwords are never taken from the command line): first the password\n"
    "                    of each store to unlock (the drive's store, an import's source), then\n"
    "                    the new password\n"
    "  --help            show this text, or a command's own\n"
    "\n"
    "Exit status: 0 success; 1 the operation failed (its result code and message on standard error);\n"
    "2 the command line is wrong; 3 no password was had or a new password was refused.\n"
    "\n"
    "Commands:\n";

void print_general_help(std::ostream& out)
{
    out << general_help;
    // The synopses come from the command table, so a new entry there appears in the help by itself
    // and in the table's order. The caller picks the stream: standard output when help was asked
    // for, standard error when the command was missing.
    for (const command& c : commands()) out << "  " << c.synopsis << "\n";
}

void print_command_help(const command& c) { std::cout << "usage: ylks [--json] [--password-fd N] " << c.synopsis << "\n\n" << c.description << "\n"; }

bool contains(const std::vector<std::string>& list, const std::string& name)
{
    for (const std::string& s : list)
        if (s == name) return true;
    return false;
}

// Reads the command line; the exit status for a wrong one, or -1.
int parse(int argc, char** argv, parsed& p)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        std::string value;
        bool has_value = false;
        // The split is at the first equals sign, and just in words that begin with two dashes:
        // --certificate=CN=ylks gives the option --certificate and the value CN=ylks. A plain word
        // such as a=b stays whole.
        if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            value = a.substr(a.find('=') + 1);
            a = a.substr(0, a.find('='));
            has_value = true;
        }
        // Prefers the text after the equals sign, then the next argument, which it steps over so
        // that the loop does not read it again as a word. False when the command line ends first.
        auto take = [&](std::string& out) {
            if (has_value) {
                out = value;
                return true;
            }
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        if (a == "--json") {
            p.json = true;
        } else if (a == "--help" || a == "-h") {
            p.help = true;
        } else if (a == "--password-fd") {
            std::string n;
            char* end = nullptr;
            // The comma expression converts the text and then tests *end, so 3x is refused for its
            // trailing x. Empty text is caught before that, since strtol would leave *end zero for
            // it. A negative number is refused because password_reader takes it to mean the
            // prompt.
            if (!take(n) || n.empty() || (p.password_fd = static_cast<int>(std::strtol(n.c_str(), &end, 10)), *end) ||
                p.password_fd < 0) {
                usage_error("--password-fd takes a descriptor number");
                return exit_usage;
            }
        } else if (a == "--password" || a.rfind("--password", 0) == 0 || a == "-p") {
            // --password-fd has been dealt with above, so the prefix test can refuse the other
            // words that begin this way, such as --password=x or --passwords. The message does not
            // repeat the word, which may hold a password.
            usage_error("passwords are never taken from the command line (others could read them);\n"
                        "      use the prompt or --password-fd N");
            return exit_usage;
        } else if (a.rfind("--", 0) == 0) {
            // A command's own options are looked up in its table entry, so they must follow the
            // command, while --json, --help and --password-fd may stand on either side of it.
            if (!p.cmd) {
                usage_error("unknown option " + a);
                return exit_usage;
            }
            // A flag given a value, such as --existing=yes, fails this test, is not among the
            // valued options either and so ends as an unknown option.
            if (contains(p.cmd->flags, a) && !has_value) {
                p.options[a] = "";
            } else if (contains(p.cmd->valued, a)) {
                std::string v;
                if (!take(v)) {
                    usage_error(std::string(p.cmd->name) + ": " + a + " takes a value");
                    return exit_usage;
                }
                // An option given twice keeps its last value.
                p.options[a] = v;
            } else {
                usage_error(std::string(p.cmd->name) + ": unknown option " + a);
                return exit_usage;
            }
        } else if (!p.cmd) {
            for (const command& c : commands())
                if (a == c.name) p.cmd = &c;
            if (!p.cmd) {
                usage_error("unknown command " + a + " (see ylks --help)");
                return exit_usage;
            }
        } else {
            p.words.push_back(a);
        }
    }
    return -1;
}

}  // namespace

// A wrong command line ends here; a script that asked for JSON still gets
// one object on standard output.
int wrong_command_line(bool json)
{
    // Plain output gets nothing here, because the person's message has already gone to standard
    // error.
    if (json) {
        ylks::output out;
        out.add_bool("ok", false);
        out.add("message", usage_message());
        std::cout << out.json();
    }
    return exit_usage;
}

int main(int argc, char** argv)
{
    // The prompt's dialog and texts come from the resource modules beside ylks.
    set_library_module(wq::platform::module_of_address(reinterpret_cast<const void*>(&commands)));
    // Known before the rest is read, so that a line wrong before it still answers in JSON.
    bool json = false;
    for (int i = 1; i < argc; ++i) json = json || std::string(argv[i]) == "--json";
    parsed p;
    const int wrong = parse(argc, argv, p);
    if (wrong >= 0) return wrong_command_line(json);
    if (!p.cmd) {
        if (p.help) {
            print_general_help(std::cout);
            return exit_ok;
        }
        print_general_help(std::cerr);
        // Set directly rather than through usage_error: the help text has already gone to standard
        // error, and this message is for the JSON object.
        usage_message() = "no command given (see ylks --help)";
        return wrong_command_line(json);
    }
    // Help comes before the word count is checked, so "ylks create --help" works without a drive.
    if (p.help) {
        print_command_help(*p.cmd);
        return exit_ok;
    }
    // The run functions rely on this check: most of them take their words by index without testing
    // how many there are.
    const bool arity_ok = p.cmd->words < 0 ? p.words.size() <= 1 : p.words.size() == static_cast<size_t>(p.cmd->words);
    if (!arity_ok) {
        std::cerr << "usage: ylks " << p.cmd->synopsis << "\n";
        usage_message() = std::string("usage: ylks ") + p.cmd->synopsis;
        return wrong_command_line(json);
    }
    int status = exit_usage;
    std::string text;
    {
        // The session lives in this inner block, so the management object is released and COM is
        // shut down before anything goes to standard output. The text is taken while out still
        // exists.
        session s(p);
        status = p.cmd->run(s, p);
        // In this case the message is in usage_message and out has no ok field, so the object is
        // built from the message. A certificate that could not be chosen also ends with
        // exit_usage, but with reported set, and keeps the session's own object.
        if (status == exit_usage && !s.reported) return wrong_command_line(p.json);
        text = p.json ? s.out.json() : s.out.text();
    }
    std::cout << text;
    return status;
}

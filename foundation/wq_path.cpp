// WQ_path and WQ_paths over the platform's file, drive and module calls.
#include "foundation/wq_path.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/com.h"
#include "platform/drives.h"
#include "platform/error.h"
#include "platform/files.h"

namespace {

namespace pf = wq::platform;

// The property cache's bits.
constexpr uint16_t directory_mask = 0x0003, not_directory = 0x0001, is_directory = 0x0002;
constexpr uint16_t root_mask = 0x000c, a_root = 0x0004, not_a_root = 0x0008;
constexpr uint16_t location_mask = 0x0c00, on_network = 0x0400, local = 0x0800;

constexpr std::u16string_view key_file_extension = u".ylkey";

char16_t fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool same_text(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

bool is_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// "X:" or "X:\" for a letter X.
bool bare_drive(std::u16string_view t)
{
    return (t.size() == 2 || (t.size() == 3 && t[2] == u'\\')) && is_letter(t[0]) && t[1] == u':';
}

// PathIsUNCServerShareW: "\\server\share" and nothing more.
bool unc_server_share(std::u16string_view t)
{
    if (t.size() < 5 || t[0] != u'\\' || t[1] != u'\\') return false;
    size_t cut = t.find(u'\\', 2);
    return cut != std::u16string_view::npos && cut > 2 && cut + 1 < t.size() &&
           t.find(u'\\', cut + 1) == std::u16string_view::npos;
}

// PathIsRootW: "\", "X:\" and "\\server\share".
bool path_is_root(std::u16string_view t)
{
    if (t == u"\\") return true;
    if (t.size() == 3 && is_letter(t[0]) && t[1] == u':' && t[2] == u'\\') return true;
    return unc_server_share(t);
}

// PathStripToRootW's answer for a text.
std::u16string_view root_of(std::u16string_view t)
{
    if (t.size() >= 2 && t[0] == u'\\' && t[1] == u'\\') {
        size_t server_end = t.find(u'\\', 2);
        if (server_end == std::u16string_view::npos) return t;
        size_t share_end = t.find(u'\\', server_end + 1);
        return t.substr(0, share_end);
    }
    if (t.size() >= 2 && is_letter(t[0]) && t[1] == u':') return t.substr(0, t.size() >= 3 && t[2] == u'\\' ? 3 : 2);
    if (!t.empty() && t[0] == u'\\') return t.substr(0, 1);
    return {};
}

}  // namespace

// ---- WQ_path ---------------------------------------------------------------

WQ_path::WQ_path() = default;

WQ_path::WQ_path(const char16_t* text) : WQ_string(text) {}

WQ_path::WQ_path(std::u16string_view text) : WQ_string(text) {}

WQ_path::WQ_path(const WQ_string& text) : WQ_string(text) {}

WQ_path::WQ_path(const WQ_path& other) : WQ_string(other), properties_(other.properties_) {}

WQ_path::WQ_path(WQ_path&& other) noexcept : WQ_string(std::move(other)), properties_(other.properties_)
{
    other.properties_ = 0;
}

WQ_path::WQ_path(wq::platform::module_handle module)
{
    char16_t buffer[pf::MAX_PATH];
    DWORD length = pf::get_module_file_name(module, buffer, pf::MAX_PATH);
    if (length > 0 && length < pf::MAX_PATH) WQ_string::assign(WQ_string(std::u16string_view(buffer, length)));
}

WQ_path::WQ_path(int csidl, bool create)
{
    std::u16string folder;
    if (pf::get_special_folder_path(csidl, create, folder)) WQ_string::assign(WQ_string(std::u16string_view(folder)));
}

WQ_path::~WQ_path() = default;

WQ_path& WQ_path::operator=(const WQ_path& other)
{
    if (this != &other) {
        WQ_string::operator=(other);
        properties_ = other.properties_;
    }
    return *this;
}

WQ_path& WQ_path::operator=(WQ_path&& other) noexcept
{
    if (this != &other) {
        WQ_string::operator=(std::move(other));
        properties_ = other.properties_;
        other.properties_ = 0;
    }
    return *this;
}

WQ_path& WQ_path::operator=(const WQ_string& other)
{
    assign(other);
    return *this;
}

WQ_path& WQ_path::operator=(const char16_t* text)
{
    assign(text);
    return *this;
}

void WQ_path::assign(const char16_t* text)
{
    WQ_string::assign(text);
    properties_ = 0;
}

void WQ_path::assign(const WQ_string& other)
{
    WQ_string::assign(other);
    properties_ = 0;
}

void WQ_path::assign(const WQ_path& other)
{
    WQ_string::assign(other);
    properties_ = 0;
}

WQ_path& WQ_path::append(const WQ_path& other)
{
    // Joined onto itself, the second half must be the text as it was before
    // the separator went in.
    if (&other == this) return append(WQ_path(other));
    if (other.is_null()) return *this;
    if (is_empty()) {
        assign(other);
        return *this;
    }
    std::u16string_view a = view(), b = other.view();
    bool a_ends = !a.empty() && a.back() == u'\\';
    bool b_begins = !b.empty() && b.front() == u'\\';
    if (a_ends && b_begins) {
        WQ_string::append(WQ_string(b.substr(1)));
    } else if (a_ends || b_begins) {
        WQ_string::append(other);
    } else {
        WQ_string::append(u"\\");
        WQ_string::append(other);
    }
    properties_ = 0;
    return *this;
}

WQ_path WQ_path::join(const WQ_path& other) const
{
    WQ_path joined(*this);
    joined.append(other);
    return joined;
}

WQ_path WQ_path::concat(const WQ_string& text) const
{
    WQ_path joined(*this);
    joined.WQ_string::append(text);
    joined.properties_ = 0;
    return joined;
}

WQ_path WQ_path::file_name() const
{
    if (!has_text() || is_root()) return WQ_path(u"");
    std::u16string_view t = view();
    size_t cut = t.find_last_of(u'\\');
    return WQ_path(cut == std::u16string_view::npos ? t : t.substr(cut + 1));
}

WQ_path WQ_path::base_name() const
{
    WQ_path name = file_name();
    std::u16string_view t = name.view();
    size_t dot = t.find_last_of(u'.');
    return dot == std::u16string_view::npos ? name : WQ_path(t.substr(0, dot));
}

WQ_path WQ_path::parent() const
{
    if (!has_text() || is_root()) return WQ_path(u"");
    std::u16string_view t = view();
    size_t cut = t.find_last_of(u"\\/");
    if (cut == std::u16string_view::npos || cut == 0) return WQ_path(u"");
    std::u16string up(t.substr(0, cut));
    if (up.back() == u':') up.push_back(u'\\');
    if (same_text(up, t)) return WQ_path(u"");
    return WQ_path(std::u16string_view(up));
}

WQ_path WQ_path::root() const
{
    std::u16string_view r = root_of(view());
    return r.empty() ? WQ_path(u"") : WQ_path(r);
}

WQ_path WQ_path::full_path() const
{
    if (!has_text()) return *this;
    std::u16string full;
    if (!pf::get_full_path_name(view(), full)) return WQ_path(u"");
    return WQ_path(std::u16string_view(full));
}

WQ_path WQ_path::long_path() const
{
    std::u16string long_name;
    if (!has_text() || !pf::get_long_path_name(view(), long_name)) return *this;
    return WQ_path(std::u16string_view(long_name));
}

bool WQ_path::exists() const
{
    if (!has_text()) return false;
    if (pf::get_file_attributes(view()) != pf::INVALID_FILE_ATTRIBUTES) return true;
    DWORD error = pf::get_last_error();
    return error >= 6000 && error <= 6199;
}

WQ_path WQ_path::existing_parent() const
{
    WQ_path at = parent();
    while (at.has_text()) {
        if (at.exists()) return at;
        if (at.is_root()) break;  // a root was tried: stop
        at = at.parent();
    }
    return WQ_path(u"");
}

bool WQ_path::is_root() const
{
    if ((properties_ & root_mask) == 0) {
        std::u16string_view t = view();
        bool root = path_is_root(t) || bare_drive(t);
        properties_ = static_cast<uint16_t>(properties_ | (root ? a_root : not_a_root));
        if (root) properties_ = static_cast<uint16_t>((properties_ & ~directory_mask) | is_directory);
    }
    return (properties_ & root_mask) == a_root;
}

bool WQ_path::is_file() const
{
    if ((properties_ & directory_mask) == 0) {
        if (bare_drive(view())) {
            is_root();
        } else {
            DWORD attributes = has_text() ? pf::get_file_attributes(view()) : pf::INVALID_FILE_ATTRIBUTES;
            bool folder = attributes != pf::INVALID_FILE_ATTRIBUTES && (attributes & pf::FILE_ATTRIBUTE_DIRECTORY);
            properties_ = static_cast<uint16_t>(properties_ | (folder ? is_directory : not_directory));
        }
    }
    return (properties_ & directory_mask) == not_directory;
}

bool WQ_path::is_network() const
{
    if ((properties_ & location_mask) == 0) {
        WQ_path r = root();
        bool network = unc_server_share(r.view()) ||
                       (r.has_text() && pf::get_drive_type(r.view()) == pf::DRIVE_REMOTE);
        properties_ = static_cast<uint16_t>(properties_ | (network ? on_network : local));
    }
    return (properties_ & location_mask) == on_network;
}

bool WQ_path::has_text() const { return !is_empty(); }

bool WQ_path::is_below(const WQ_path& folder) const
{
    if (is_null() || folder.is_null()) return false;
    std::u16string_view me = view(), f = folder.view();
    if (f.size() >= me.size() || !same_text(me.substr(0, f.size()), f)) return false;
    return (!f.empty() && f.back() == u'\\') || me[f.size()] == u'\\';
}

bool WQ_path::equivalent(const WQ_path& other) const
{
    if (is_null() && other.is_null()) return true;
    if (is_null() || other.is_null()) return false;
    if (same_text(view(), other.view())) return true;
    if (!same_text(root().view(), other.root().view())) return false;
    return same_text(full_path().long_path().view(), other.full_path().long_path().view());
}

bool WQ_path::create_directories() const
{
    if (!has_text()) return false;
    if (exists()) return !is_file();
    WQ_path up = parent();
    if (!up.create_directories()) return false;
    if (pf::create_directory(view())) return true;
    // A folder made meanwhile, or named again with a trailing backslash
    // after its parent made it, is there all the same.
    if (pf::get_last_error() != ERROR_ALREADY_EXISTS) return false;
    DWORD attributes = pf::get_file_attributes(view());
    return attributes != pf::INVALID_FILE_ATTRIBUTES && (attributes & pf::FILE_ATTRIBUTE_DIRECTORY);
}

bool WQ_path::less(const WQ_path& other) const
{
    std::u16string_view a = view(), b = other.view();
    size_t n = a.size() < b.size() ? a.size() : b.size();
    if (n == 0) return a.size() < b.size();
    for (size_t i = 0; i < n; ++i) {
        bool a_key = same_text(a.substr(i), key_file_extension);
        bool b_key = same_text(b.substr(i), key_file_extension);
        // When both rest on the extension the rule says nothing; letting it
        // answer for both would break the ordering that sorting relies on.
        if (a_key != b_key) return a_key;
        if (a[i] != b[i]) {
            if (a[i] == u'\\') return true;
            if (b[i] == u'\\') return false;
            return a[i] < b[i];
        }
    }
    return a.size() < b.size();
}

// ---- WQ_paths --------------------------------------------------------------

WQ_paths::WQ_paths() = default;

WQ_paths::WQ_paths(const char16_t* multi_string) : WQ_paths(multi_string, static_cast<size_t>(-1)) {}

WQ_paths::WQ_paths(const char16_t* multi_string, size_t max_length)
{
    if (!multi_string) return;
    size_t at = 0;
    while (at < max_length && multi_string[at]) {
        size_t end = at;
        while (end < max_length && multi_string[end]) ++end;
        push_back(WQ_path(std::u16string_view(multi_string + at, end - at)));
        at = end + 1;
    }
}

WQ_paths::WQ_paths(const WQ_paths& other) : std::vector<WQ_path>(other) {}

WQ_paths& WQ_paths::operator=(const WQ_paths& other)
{
    if (this != &other) std::vector<WQ_path>::operator=(other);
    return *this;
}

WQ_paths::~WQ_paths() { release_cache(); }

void WQ_paths::add(const WQ_string& path) { push_back(WQ_path(path)); }

bool WQ_paths::contains(const char16_t* text) const
{
    if (!text) return false;
    for (const auto& path : *this)
        if (same_text(path.view(), text)) return true;
    return false;
}

void WQ_paths::clear() { std::vector<WQ_path>::clear(); }

char16_t* WQ_paths::to_multi_string() const
{
    size_t total = 1;
    for (const auto& path : *this) total += path.length() + 1;
    char16_t* buffer = new char16_t[total];
    size_t at = 0;
    for (const auto& path : *this) {
        if (path.length()) std::memcpy(buffer + at, path.get_text(), path.length() * sizeof(char16_t));
        at += path.length();
        buffer[at++] = u'\0';
    }
    buffer[at] = u'\0';
    return buffer;
}

BSTR WQ_paths::to_bstr()
{
    release_cache();
    size_t total = 1;
    for (const auto& path : *this) total += path.length() + 1;
    cache_ = to_multi_string();
    cache_length_ = total;
    return SysAllocStringLen(cache_, static_cast<UINT>(total));
}

void WQ_paths::release_cache()
{
    if (!cache_) return;
    WQ_secure_wipe(cache_, cache_length_ * sizeof(char16_t));
    delete[] cache_;
    cache_ = nullptr;
    cache_length_ = 0;
}

// Linux side of platform/registry.h: the hive parser and writer, the
// per-process cache of parsed hives and the locked, atomic writes.
// Only platform/linux may include system headers.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/error.h"
#include "platform/linux/host_path_io.h"
#include "platform/linux/sys_calls.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sandbox.h"
#include "platform/text.h"

namespace wq::platform::registry {

namespace {

constexpr std::u16string_view header = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view machine_root_name = u"HKEY_LOCAL_MACHINE";
constexpr std::u16string_view users_root_name = u"HKEY_USERS";
constexpr std::u16string_view current_user_root_name = u"HKEY_CURRENT_USER";
// A hive larger than this is refused rather than read into memory.
constexpr uint64_t max_hive_bytes = 64u << 20;

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

std::u16string folded(std::u16string_view text)
{
    std::u16string out(text);
    for (char16_t& c : out) c = upper(c);
    return out;
}

bool same_text(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

struct value_entry {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
};

struct node {
    std::u16string name;
    std::vector<value_entry> values;
    std::map<std::u16string, std::unique_ptr<node>> children;  // by folded name

    node* child(std::u16string_view name) const
    {
        auto found = children.find(folded(name));
        return found == children.end() ? nullptr : found->second.get();
    }
    node& make_child(std::u16string_view name)
    {
        auto& slot = children[folded(name)];
        if (!slot) {
            slot = std::make_unique<node>();
            slot->name = std::u16string(name);
        }
        return *slot;
    }
    const value_entry* find_value(std::u16string_view name) const
    {
        for (const auto& v : values)
            if (same_text(v.name, name)) return &v;
        return nullptr;
    }
    void set_value(std::u16string_view name, DWORD type, std::vector<uint8_t> data)
    {
        for (auto& v : values)
            if (same_text(v.name, name)) {
                v.type = type;
                v.data = std::move(data);
                return;
            }
        values.push_back({std::u16string(name), type, std::move(data)});
    }
};

struct hive {
    node root;
    bool utf16 = false;  // written back in the encoding it was read in
};

// ---- parsing ----------------------------------------------------------

std::vector<std::u16string_view> split_path(std::u16string_view path)
{
    std::vector<std::u16string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool is_space(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view trim(std::u16string_view s)
{
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

int hex_digit(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// A quoted string at the start of s (s[0] is '"'): the text and what follows it.
bool parse_quoted(std::u16string_view s, std::u16string& text, std::u16string_view& rest)
{
    text.clear();
    for (size_t i = 1; i < s.size(); ++i) {
        char16_t c = s[i];
        if (c == u'"') {
            rest = s.substr(i + 1);
            return true;
        }
        if (c == u'\\') {
            if (i + 1 >= s.size() || (s[i + 1] != u'\\' && s[i + 1] != u'"')) return false;
            c = s[++i];
        }
        text.push_back(c);
    }
    return false;
}

std::vector<uint8_t> sz_bytes(std::u16string_view text)
{
    std::vector<uint8_t> bytes;
    bytes.reserve((text.size() + 1) * 2);
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c & 0xff));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

bool parse_hex_list(std::u16string_view s, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    s = trim(s);
    if (s.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t comma = s.find(u',', start);
        std::u16string_view item = trim(s.substr(start, comma == std::u16string_view::npos ? s.npos : comma - start));
        if (item.empty() || item.size() > 2) return false;
        int value = 0;
        for (char16_t c : item) {
            int d = hex_digit(c);
            if (d < 0) return false;
            value = value * 16 + d;
        }
        bytes.push_back(static_cast<uint8_t>(value));
        if (comma == std::u16string_view::npos) return true;
        start = comma + 1;
    }
}

class parser {
 public:
    parser(std::u16string_view text, std::u16string_view first_root, std::u16string_view second_root)
        : text_(text), first_root_(first_root), second_root_(second_root)
    {
    }

    bool run(hive& out)
    {
        bool seen_header = false;
        node* current = nullptr;
        std::u16string_view line;
        while (next_line(line)) {
            std::u16string_view t = trim(line);
            if (t.empty()) continue;
            if (!seen_header) {
                if (t != header) return false;
                seen_header = true;
                continue;
            }
            if (t.front() == u';') continue;
            if (t.front() == u'[') {
                current = section(t, out.root);
                if (!current) return false;
                continue;
            }
            if (!current || !value_line(t, *current)) return false;
        }
        return seen_header;
    }

 private:
    bool next_line(std::u16string_view& line)
    {
        if (at_ >= text_.size()) return false;
        size_t end = text_.find(u'\n', at_);
        if (end == std::u16string_view::npos) end = text_.size();
        line = text_.substr(at_, end - at_);
        if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
        at_ = end + 1;
        return true;
    }

    // "[ROOT\a\b]": the node for a\b, made with its parents.
    node* section(std::u16string_view t, node& root)
    {
        if (t.size() < 2 || t.back() != u']') return nullptr;
        std::u16string_view inside = t.substr(1, t.size() - 2);
        if (inside.empty() || inside.front() == u'-') return nullptr;
        if (inside.find(u"\\\\") != std::u16string_view::npos) return nullptr;
        std::u16string_view rest;
        if (!strip_root(inside, first_root_, rest) && !(second_root_.size() && strip_root(inside, second_root_, rest)))
            return nullptr;
        auto parts = split_path(rest);
        if (parts.size() > max_key_depth) return nullptr;
        node* n = &root;
        for (auto part : parts) {
            if (part.size() > max_key_name) return nullptr;
            n = &n->make_child(part);
        }
        return n;
    }

    static bool strip_root(std::u16string_view inside, std::u16string_view root, std::u16string_view& rest)
    {
        if (inside.size() < root.size() || !same_text(inside.substr(0, root.size()), root)) return false;
        rest = inside.substr(root.size());
        if (rest.empty()) return true;
        if (rest.front() != u'\\' || rest.size() == 1) return false;
        rest.remove_prefix(1);
        return rest.back() != u'\\';
    }

    bool value_line(std::u16string_view t, node& into)
    {
        std::u16string name;
        std::u16string_view rest;
        if (t.front() == u'@') {
            rest = t.substr(1);
        } else if (t.front() == u'"') {
            if (!parse_quoted(t, name, rest)) return false;
            if (name.size() > max_value_name) return false;
        } else {
            return false;
        }
        rest = trim(rest);
        if (rest.empty() || rest.front() != u'=') return false;
        rest = trim(rest.substr(1));
        if (rest.empty()) return false;

        if (rest.front() == u'"') {
            std::u16string text;
            std::u16string_view after;
            if (!parse_quoted(rest, text, after) || !trim(after).empty()) return false;
            into.set_value(name, REG_SZ, sz_bytes(text));
            return true;
        }
        if (rest.substr(0, 6) == u"dword:") {
            std::u16string_view digits = rest.substr(6);
            if (digits.empty() || digits.size() > 8) return false;
            uint32_t v = 0;
            for (char16_t c : digits) {
                int d = hex_digit(c);
                if (d < 0) return false;
                v = v * 16 + static_cast<uint32_t>(d);
            }
            into.set_value(name, REG_DWORD,
                           {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                            static_cast<uint8_t>(v >> 24)});
            return true;
        }
        DWORD type = REG_BINARY;
        if (rest.substr(0, 4) == u"hex:") {
            rest.remove_prefix(4);
        } else if (rest.substr(0, 4) == u"hex(") {
            size_t close = rest.find(u')');
            if (close == std::u16string_view::npos || close == 4 || close > 12 || rest.substr(close, 2) != u"):")
                return false;
            type = 0;
            for (char16_t c : rest.substr(4, close - 4)) {
                int d = hex_digit(c);
                if (d < 0) return false;
                type = type * 16 + static_cast<DWORD>(d);
            }
            rest.remove_prefix(close + 2);
        } else {
            return false;  // includes "-", the deletion mark of import files
        }
        // The byte list may go on over lines ending with a backslash.
        std::u16string list(trim(rest));
        while (!list.empty() && list.back() == u'\\') {
            list.pop_back();
            std::u16string_view more;
            if (!next_line(more)) return false;
            list.append(trim(more));
        }
        std::vector<uint8_t> bytes;
        if (!parse_hex_list(list, bytes)) return false;
        into.set_value(name, type, std::move(bytes));
        return true;
    }

    std::u16string_view text_;
    size_t at_ = 0;
    std::u16string_view first_root_, second_root_;
};

// Decodes a hive file's bytes (UTF-16LE with a mark, else UTF-8) and parses them.
bool parse_hive(const std::string& bytes, std::u16string_view first_root, std::u16string_view second_root,
                hive& out)
{
    std::u16string text;
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xff && static_cast<uint8_t>(bytes[1]) == 0xfe) {
        if (bytes.size() % 2 != 0) return false;
        text.resize((bytes.size() - 2) / 2);
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 + 2 * i]) |
                                            (static_cast<uint8_t>(bytes[3 + 2 * i]) << 8));
        out.utf16 = true;
    } else {
        std::string_view body(bytes);
        if (body.substr(0, 3) == "\xef\xbb\xbf") body.remove_prefix(3);
        text = from_utf8(body);
    }
    if (text.find(u'\0') != std::u16string::npos) return false;
    return parser(text, first_root, second_root).run(out);
}

// ---- writing ----------------------------------------------------------

void append_escaped(std::u16string& out, std::u16string_view text)
{
    out.push_back(u'"');
    for (char16_t c : text) {
        if (c == u'\\' || c == u'"') out.push_back(u'\\');
        out.push_back(c);
    }
    out.push_back(u'"');
}

// A REG_SZ that the quoted form carries unchanged: one terminating zero,
// no control characters and no unpaired surrogates.
bool plain_text(const value_entry& v, std::u16string& text)
{
    if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2 != 0) return false;
    size_t units = v.data.size() / 2 - 1;
    if (v.data[2 * units] != 0 || v.data[2 * units + 1] != 0) return false;
    text.clear();
    for (size_t i = 0; i < units; ++i) {
        char16_t c = static_cast<char16_t>(v.data[2 * i] | (v.data[2 * i + 1] << 8));
        if (c < 0x20) return false;
        text.push_back(c);
    }
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c >= 0xd800 && c <= 0xdbff) {
            if (i + 1 >= text.size() || text[i + 1] < 0xdc00 || text[i + 1] > 0xdfff) return false;
            ++i;
        } else if (c >= 0xdc00 && c <= 0xdfff) {
            return false;
        }
    }
    return true;
}

void append_value(std::u16string& out, const value_entry& v, std::u16string_view eol)
{
    if (v.name.empty())
        out.push_back(u'@');
    else
        append_escaped(out, v.name);
    out.push_back(u'=');
    std::u16string text;
    if (plain_text(v, text)) {
        append_escaped(out, text);
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        uint32_t n = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "dword:%08x", n);
        out.append(from_utf8(buffer));
    } else {
        char buffer[16];
        if (v.type == REG_BINARY)
            std::snprintf(buffer, sizeof buffer, "hex:");
        else
            std::snprintf(buffer, sizeof buffer, "hex(%x):", v.type);
        out.append(from_utf8(buffer));
        size_t column = out.size() - out.rfind(u'\n');
        for (size_t i = 0; i < v.data.size(); ++i) {
            std::snprintf(buffer, sizeof buffer, "%02x%s", v.data[i], i + 1 < v.data.size() ? "," : "");
            out.append(from_utf8(buffer));
            column += 3;
            if (column > 76 && i + 1 < v.data.size()) {
                out.append(u"\\");
                out.append(eol);
                out.append(u"  ");
                column = 2;
            }
        }
    }
    out.append(eol);
}

void append_node(std::u16string& out, const node& n, const std::u16string& path, std::u16string_view eol)
{
    if (!n.values.empty() || n.children.empty()) {
        out.append(u"[").append(path).append(u"]").append(eol);
        for (const auto& v : n.values) append_value(out, v, eol);
        out.append(eol);
    }
    for (const auto& [key, child] : n.children) append_node(out, *child, path + u"\\" + child->name, eol);
}

std::string serialise(const hive& h, std::u16string_view root_name)
{
    std::u16string_view eol = h.utf16 ? u"\r\n" : u"\n";
    std::u16string text(header);
    text.append(eol).append(eol);
    if (!h.root.values.empty()) {
        text.append(u"[").append(root_name).append(u"]").append(eol);
        for (const auto& v : h.root.values) append_value(text, v, eol);
        text.append(eol);
    }
    for (const auto& [key, child] : h.root.children)
        append_node(text, *child, std::u16string(root_name) + u"\\" + child->name, eol);
    if (!h.utf16) return to_utf8(text);
    std::string bytes("\xff\xfe");
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xff));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

// ---- hives and the cache ----------------------------------------------

// A SID names a file, so only its own characters are allowed.
bool valid_sid(std::u16string_view sid)
{
    if (sid.size() < 4 || sid.size() > 184 || sid.substr(0, 2) != u"S-") return false;
    for (char16_t c : sid.substr(2))
        if (!(c == u'-' || (c >= u'0' && c <= u'9'))) return false;
    return sid.back() != u'-';
}

struct hive_ref {
    std::string file;
    std::u16string root_name;    // the name its sections carry
    std::u16string second_name;  // another name they may carry
    unsigned mode = 0600;
};

hive_ref machine_hive() { return {machine_hive_file(), std::u16string(machine_root_name), {}, 0644}; }

hive_ref user_hive(std::u16string_view sid)
{
    return {user_hive_file(sid), std::u16string(users_root_name) + u"\\" + std::u16string(sid),
            std::u16string(current_user_root_name), 0600};
}

struct cached_hive {
    file_identity identity;
    std::shared_ptr<const hive> parsed;  // null when the file did not parse
};

std::mutex cache_lock;
std::map<std::string, cached_hive> cache;  // guarded by cache_lock

const std::shared_ptr<const hive>& empty_hive()
{
    static const std::shared_ptr<const hive> empty = std::make_shared<hive>();
    return empty;
}

// Reads a hive file freshly (for a writer, under its lock).
DWORD read_hive(const hive_ref& ref, hive& out, bool& exists)
{
    unique_fd fd;
    file_identity identity;
    exists = false;
    DWORD opened = open_host_for_reading(ref.file, fd, identity);
    if (opened == ERROR_FILE_NOT_FOUND || opened == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
    if (opened != ERROR_SUCCESS) return opened;
    exists = true;
    std::string bytes;
    DWORD read = read_whole(fd.get(), max_hive_bytes, bytes);
    if (read == ERROR_FILE_TOO_LARGE) return ERROR_BADDB;
    if (read != ERROR_SUCCESS) return read;
    return parse_hive(bytes, ref.root_name, ref.second_name, out) ? ERROR_SUCCESS : ERROR_BADDB;
}

// The hive as it is now, from the cache when the file has not changed.
DWORD load_hive(const hive_ref& ref, std::shared_ptr<const hive>& out, bool& exists)
{
    unique_fd fd;
    file_identity identity;
    exists = false;
    DWORD opened = open_host_for_reading(ref.file, fd, identity);
    if (opened == ERROR_FILE_NOT_FOUND || opened == ERROR_PATH_NOT_FOUND) {
        out = empty_hive();
        return ERROR_SUCCESS;
    }
    exists = true;
    if (opened != ERROR_SUCCESS) return opened;
    {
        std::lock_guard<std::mutex> guard(cache_lock);
        auto found = cache.find(ref.file);
        if (found != cache.end() && found->second.identity == identity) {
            out = found->second.parsed;
            return out ? ERROR_SUCCESS : ERROR_BADDB;
        }
    }
    std::string bytes;
    DWORD read = read_whole(fd.get(), max_hive_bytes, bytes);
    if (read != ERROR_SUCCESS && read != ERROR_FILE_TOO_LARGE) return read;
    std::shared_ptr<hive> parsed = std::make_shared<hive>();
    if (read != ERROR_SUCCESS || !parse_hive(bytes, ref.root_name, ref.second_name, *parsed)) parsed.reset();
    std::lock_guard<std::mutex> guard(cache_lock);
    cache[ref.file] = {identity, parsed};
    out = parsed;
    return out ? ERROR_SUCCESS : ERROR_BADDB;
}

// The hive and the path inside it that a root and a path name.
DWORD locate(root_key root, std::u16string_view path, hive_ref& ref, std::u16string_view& inside)
{
    switch (root) {
    case root_key::local_machine:
        ref = machine_hive();
        inside = path;
        return ERROR_SUCCESS;
    case root_key::current_user:
        ref = user_hive(current_user_sid());
        inside = path;
        return ERROR_SUCCESS;
    case root_key::users: {
        size_t slash = path.find(u'\\');
        std::u16string sid = folded(path.substr(0, slash));
        if (!valid_sid(sid)) return ERROR_FILE_NOT_FOUND;
        ref = user_hive(sid);
        inside = slash == std::u16string_view::npos ? std::u16string_view() : path.substr(slash + 1);
        return ERROR_SUCCESS;
    }
    }
    return ERROR_INVALID_PARAMETER;
}

// The SIDs whose hive files exist, in upper-case order.
std::vector<std::u16string> user_sids()
{
    std::vector<std::u16string> sids;
    std::string folder = user_hive_folder();
    int opened = retry_eintr(
        [&] { return syscalls().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
    if (opened < 0) return sids;
    unique_fd fd(opened);
    std::vector<std::string> names;
    if (syscalls().list_directory(fd.get(), names) != 0) return sids;
    for (const auto& name : names) {
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".reg") != 0) continue;
        std::u16string sid = from_utf8(name.substr(0, name.size() - 4));
        if (valid_sid(sid)) sids.push_back(folded(sid));
    }
    std::sort(sids.begin(), sids.end());
    return sids;
}

const node* walk(const node* from, std::u16string_view path)
{
    for (auto part : split_path(path)) {
        if (!from) return nullptr;
        from = from->child(part);
    }
    return from;
}

// Names are written as they stand on one line of the file, so they hold no
// control characters.
bool printable(std::u16string_view name)
{
    for (char16_t c : name)
        if (c < 0x20) return false;
    return true;
}

// A write: lock the hive, read it, let change() alter it, write it back.
template <typename Change>
DWORD change_hive(root_key root, std::u16string_view path, Change change)
{
    hive_ref ref;
    std::u16string_view inside;
    if (root == root_key::users && path.empty()) return ERROR_ACCESS_DENIED;
    DWORD located = locate(root, path, ref, inside);
    if (located != ERROR_SUCCESS) return located == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_PARAMETER : located;
    if (ref.file.empty()) return ERROR_INVALID_PARAMETER;
    if (!inside.empty() && inside.front() == u'\\') return ERROR_BAD_PATHNAME;
    auto parts = split_path(inside);
    if (parts.size() > max_key_depth) return ERROR_INVALID_PARAMETER;
    for (auto part : parts)
        if (part.size() > max_key_name || !printable(part)) return ERROR_INVALID_PARAMETER;

    std::string::size_type slash = ref.file.find_last_of('/');
    // The machine hive is read by every account; a user's hive by its user only.
    unsigned folder_mode = ref.mode == 0644 ? 0755 : 0700;
    if (slash != std::string::npos && slash > 0 && !ensure_folder(ref.file.substr(0, slash), folder_mode))
        return ERROR_PATH_NOT_FOUND;
    host_file_lock lock;
    DWORD locked = lock.lock(ref.file);
    if (locked != ERROR_SUCCESS) return locked;
    hive h;
    bool exists = false;
    DWORD read = read_hive(ref, h, exists);
    if (read != ERROR_SUCCESS) return read;
    DWORD changed = change(h.root, parts);
    if (changed != ERROR_SUCCESS) return changed;
    DWORD written = replace_host_file(ref.file, serialise(h, ref.root_name), ref.mode);
    if (written == ERROR_SUCCESS) {
        std::lock_guard<std::mutex> guard(cache_lock);
        cache.erase(ref.file);
    }
    return written;
}

}  // namespace

// ---- keys --------------------------------------------------------------

struct key::impl {
    std::shared_ptr<const hive> snapshot;
    const node* at = nullptr;
    bool users_root = false;
    std::vector<std::u16string> sids;  // for the HKEY_USERS root
};

key::key() = default;
key::~key() = default;
key::key(key&&) noexcept = default;
key& key::operator=(key&&) noexcept = default;

bool key::is_open() const { return impl_ != nullptr; }

void key::close() { impl_.reset(); }

DWORD key::enum_subkey(DWORD index, std::u16string& name) const
{
    if (!impl_) return ERROR_INVALID_HANDLE;
    if (impl_->users_root) {
        if (index >= impl_->sids.size()) return ERROR_NO_MORE_ITEMS;
        name = impl_->sids[index];
        return ERROR_SUCCESS;
    }
    if (index >= impl_->at->children.size()) return ERROR_NO_MORE_ITEMS;
    auto it = impl_->at->children.begin();
    std::advance(it, index);
    name = it->second->name;
    return ERROR_SUCCESS;
}

DWORD key::enum_value(DWORD index, std::u16string& name, DWORD& type, std::vector<uint8_t>& data) const
{
    if (!impl_) return ERROR_INVALID_HANDLE;
    if (impl_->users_root || index >= impl_->at->values.size()) return ERROR_NO_MORE_ITEMS;
    const value_entry& v = impl_->at->values[index];
    name = v.name;
    type = v.type;
    data = v.data;
    return ERROR_SUCCESS;
}

DWORD key::query_value(std::u16string_view name, DWORD* type, void* data, DWORD* size) const
{
    if (!impl_) return ERROR_INVALID_HANDLE;
    if (data && !size) return ERROR_INVALID_PARAMETER;
    const value_entry* v = impl_->users_root ? nullptr : impl_->at->find_value(name);
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (type) *type = v->type;
    DWORD needed = static_cast<DWORD>(v->data.size());
    if (!size) return ERROR_SUCCESS;
    if (!data) {
        *size = needed;
        return ERROR_SUCCESS;
    }
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (needed) std::memcpy(data, v->data.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

DWORD open_key(root_key root, std::u16string_view path, DWORD /*access*/, key& out)
{
    out.close();
    if (!path.empty() && path.front() == u'\\') return ERROR_BAD_PATHNAME;
    auto opened = std::make_unique<key::impl>();
    if (root == root_key::users && split_path(path).empty()) {
        opened->users_root = true;
        opened->sids = user_sids();
        out.impl_ = std::move(opened);
        return ERROR_SUCCESS;
    }
    hive_ref ref;
    std::u16string_view inside;
    DWORD located = locate(root, path, ref, inside);
    if (located != ERROR_SUCCESS) return located;
    bool exists = false;
    DWORD loaded = load_hive(ref, opened->snapshot, exists);
    if (loaded != ERROR_SUCCESS) return loaded;
    // Below HKEY_USERS only the hives that exist are keys.
    if (root == root_key::users && !exists) return ERROR_FILE_NOT_FOUND;
    opened->at = walk(&opened->snapshot->root, inside);
    if (!opened->at) return ERROR_FILE_NOT_FOUND;
    out.impl_ = std::move(opened);
    return ERROR_SUCCESS;
}

DWORD open_subkey(const key& parent, std::u16string_view path, DWORD access, key& out)
{
    if (!parent.impl_) {
        out.close();
        return ERROR_INVALID_HANDLE;
    }
    if (parent.impl_->users_root) return open_key(root_key::users, path, access, out);
    if (!path.empty() && path.front() == u'\\') {
        out.close();
        return ERROR_BAD_PATHNAME;
    }
    const node* at = walk(parent.impl_->at, path);
    if (!at) {
        out.close();
        return ERROR_FILE_NOT_FOUND;
    }
    auto opened = std::make_unique<key::impl>();
    opened->snapshot = parent.impl_->snapshot;
    opened->at = at;
    out.impl_ = std::move(opened);
    return ERROR_SUCCESS;
}

DWORD read_string(root_key root, std::u16string_view path, std::u16string_view name, std::u16string& value)
{
    key k;
    DWORD opened = open_key(root, path, KEY_QUERY_VALUE, k);
    if (opened != ERROR_SUCCESS) return opened;
    DWORD type = 0, size = 0;
    DWORD queried = k.query_value(name, &type, nullptr, &size);
    if (queried != ERROR_SUCCESS) return queried;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_UNSUPPORTED_TYPE;
    std::vector<uint8_t> bytes(size);
    queried = k.query_value(name, &type, bytes.data(), &size);
    if (queried != ERROR_SUCCESS) return queried;
    value.clear();
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (c == 0) break;
        value.push_back(c);
    }
    return ERROR_SUCCESS;
}

DWORD read_dword(root_key root, std::u16string_view path, std::u16string_view name, DWORD& value)
{
    key k;
    DWORD opened = open_key(root, path, KEY_QUERY_VALUE, k);
    if (opened != ERROR_SUCCESS) return opened;
    DWORD type = 0;
    uint8_t bytes[4] = {};
    DWORD size = sizeof bytes;
    DWORD queried = k.query_value(name, &type, bytes, &size);
    if (queried == ERROR_MORE_DATA) return ERROR_UNSUPPORTED_TYPE;
    if (queried != ERROR_SUCCESS) return queried;
    if (type != REG_DWORD || size != 4) return ERROR_UNSUPPORTED_TYPE;
    value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<DWORD>(bytes[3]) << 24);
    return ERROR_SUCCESS;
}

DWORD write_value(root_key root, std::u16string_view path, std::u16string_view name, DWORD type, const void* data,
                  DWORD size)
{
    if (name.size() > max_value_name || !printable(name) || (size && !data)) return ERROR_INVALID_PARAMETER;
    const auto* p = static_cast<const uint8_t*>(data);
    std::vector<uint8_t> bytes(p, p + size);
    return change_hive(root, path, [&](node& top, const std::vector<std::u16string_view>& parts) {
        node* n = &top;
        for (auto part : parts) n = &n->make_child(part);
        n->set_value(name, type, std::move(bytes));
        return ERROR_SUCCESS;
    });
}

DWORD write_string(root_key root, std::u16string_view path, std::u16string_view name, std::u16string_view value)
{
    std::vector<uint8_t> bytes = sz_bytes(value);
    return write_value(root, path, name, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

DWORD write_dword(root_key root, std::u16string_view path, std::u16string_view name, DWORD value)
{
    uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return write_value(root, path, name, REG_DWORD, bytes, 4);
}

DWORD create_key(root_key root, std::u16string_view path)
{
    return change_hive(root, path, [&](node& top, const std::vector<std::u16string_view>& parts) {
        node* n = &top;
        for (auto part : parts) n = &n->make_child(part);
        return ERROR_SUCCESS;
    });
}

DWORD delete_value(root_key root, std::u16string_view path, std::u16string_view name)
{
    return change_hive(root, path, [&](node& top, const std::vector<std::u16string_view>& parts) -> DWORD {
        node* n = &top;
        for (auto part : parts) {
            n = n->child(part);
            if (!n) return ERROR_FILE_NOT_FOUND;
        }
        auto it = std::find_if(n->values.begin(), n->values.end(),
                               [&](const value_entry& v) { return same_text(v.name, name); });
        if (it == n->values.end()) return ERROR_FILE_NOT_FOUND;
        n->values.erase(it);
        return ERROR_SUCCESS;
    });
}

DWORD delete_key(root_key root, std::u16string_view path)
{
    return change_hive(root, path, [&](node& top, const std::vector<std::u16string_view>& parts) -> DWORD {
        if (parts.empty()) return ERROR_ACCESS_DENIED;
        node* n = &top;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            n = n->child(parts[i]);
            if (!n) return ERROR_FILE_NOT_FOUND;
        }
        return n->children.erase(folded(parts.back())) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

bool split_root(std::u16string_view full_path, root_key& root, std::u16string& path)
{
    static const struct {
        std::u16string_view name;
        root_key root;
    } names[] = {
        {u"HKEY_LOCAL_MACHINE", root_key::local_machine}, {u"HKLM", root_key::local_machine},
        {u"HKEY_CURRENT_USER", root_key::current_user},   {u"HKCU", root_key::current_user},
        {u"HKEY_USERS", root_key::users},                 {u"HKU", root_key::users},
    };
    size_t slash = full_path.find(u'\\');
    std::u16string_view first = full_path.substr(0, slash);
    for (const auto& n : names) {
        if (!same_text(first, n.name)) continue;
        root = n.root;
        path = slash == std::u16string_view::npos ? std::u16string() : std::u16string(full_path.substr(slash + 1));
        return true;
    }
    return false;
}

std::string user_hive_file(std::u16string_view sid)
{
    std::u16string canonical = folded(sid);
    return valid_sid(canonical) ? user_hive_folder() + "/" + to_utf8(canonical) + ".reg" : std::string();
}

}  // namespace wq::platform::registry

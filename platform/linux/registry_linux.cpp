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
#include <unordered_map>

#include "platform/error.h"
#include "platform/linux/host_path_io.h"
#include "platform/linux/sys_calls.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sandbox.h"
#include "platform/text.h"

namespace wq::platform::registry {

namespace {

// Keeps registry hives as .reg text files, one for the machine and one for each user, and answers
// key and value calls from them. Opening a key loads its hive into a sorted, compact index that is
// cached and shared until the file changes; the key keeps that snapshot and does not see later
// writes. A write locks the hive, reads it afresh into a tree, lets a callback change the tree,
// replaces the whole file and drops the cached index. One strict parser feeds both forms through a
// sink, so both must treat case and duplicates alike.
constexpr std::u16string_view header = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view machine_root_name = u"HKEY_LOCAL_MACHINE";
constexpr std::u16string_view users_root_name = u"HKEY_USERS";
constexpr std::u16string_view current_user_root_name = u"HKEY_CURRENT_USER";
// A hive larger than this is refused rather than read into memory.
constexpr uint64_t max_hive_bytes = 64u << 20;

// Folds a to z and nothing else. Each comparison and map key here rests on this one function, so
// changing it changes which names count as equal.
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

// An empty name is the key's default value, written as @.
struct value_entry {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
};

// The tree a writer changes: read whole, changed, written back. Readers
// keep the compact form below instead.
struct node {
    // The spelling it was first given; lookups use the folded name in the parent's map.
    std::u16string name;
    // In file order, which writing back preserves.
    std::vector<value_entry> values;
    std::unordered_map<std::u16string, size_t> value_at;  // folded name -> index in values
    // The map's order makes subkeys come out sorted by folded name, whatever order the file had.
    std::map<std::u16string, std::unique_ptr<node>> children;  // by folded name

    node* child(std::u16string_view name) const
    {
        auto found = children.find(folded(name));
        return found == children.end() ? nullptr : found->second.get();
    }
    node& make_child(std::u16string_view name)
    {
        // An existing key keeps its first spelling: making "SOFTWARE" where "Software" stands
        // returns the old node unchanged.
        auto& slot = children[folded(name)];
        if (!slot) {
            slot = std::make_unique<node>();
            slot->name = std::u16string(name);
        }
        return *slot;
    }
    void set_value(std::u16string_view name, DWORD type, std::vector<uint8_t> data)
    {
        // The index offered is the place push_back will fill below; if the name exists it is
        // ignored and the old index is used.
        auto [at, added] = value_at.try_emplace(folded(name), values.size());
        // A value set again keeps its place and spelling and changes just its type and bytes.
        // compact_sink::finish settles duplicates the same way.
        if (!added) {
            values[at->second].type = type;
            values[at->second].data = std::move(data);
            return;
        }
        values.push_back({std::u16string(name), type, std::move(data)});
    }
    bool delete_value(std::u16string_view name)
    {
        auto found = value_at.find(folded(name));
        if (found == value_at.end()) return false;
        size_t index = found->second;
        value_at.erase(found);
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(index));
        // Values behind the erased one moved down by one: after erasing index 1 of three, the
        // entry for index 2 must say 1.
        for (auto& entry : value_at)
            if (entry.second > index) --entry.second;
        return true;
    }
};

struct hive {
    node root;
    bool utf16 = false;  // written back in the encoding it was read in
};

// ---- the compact form readers keep ---------------------------------------
//
// The keys that have sections, sorted by path (part by part, ignoring case),
// each with its values; the names and bytes in two pools. A key without a
// section of its own (the parent of deeper ones) is found as a prefix. A
// hive so costs a small multiple of its file, whatever its shape.

// Orders paths part by part: the separator sorts before every character.
int compare_paths(std::u16string_view a, std::u16string_view b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Ranking the separator lowest keeps a key's subtree right behind it. By plain character
        // codes "A B" would fall between "A" and "A\B", and the searches below rely on subtrees
        // being unbroken runs.
        char16_t x = a[i] == u'\\' ? 0 : upper(a[i]);
        char16_t y = b[i] == u'\\' ? 0 : upper(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    // With equal beginnings the shorter one comes first, so a key precedes the keys below it.
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// Whether path lies below prefix (a proper descendant); every path lies
// below the empty one.
bool below(std::u16string_view path, std::u16string_view prefix)
{
    if (prefix.empty()) return !path.empty();
    // The separator test keeps "Software" from counting as below "Soft"; the length test makes
    // that index valid.
    return path.size() > prefix.size() && path[prefix.size()] == u'\\' &&
           same_text(path.substr(0, prefix.size()), prefix);
}

struct compact_value {
    // Positions and lengths in the name and byte pools, held in 32 bits; finish refuses pools too
    // large for that.
    uint32_t name_at, name_length;
    DWORD type;
    uint32_t data_at, data_length;
};

struct compact_key {
    uint32_t path_at, path_length;   // its parts joined by "\", in the name pool
    // One run that applies both to values and to by_name, which have the same length and grouping.
    uint32_t first_value, value_count;
};

// Filled by compact_sink and constant afterwards, which is what lets open keys and the cache share
// it. The views it returns point into its pools and live as long as it does.
struct hive_index {
    std::u16string names;
    std::vector<uint8_t> bytes;
    std::vector<compact_key> keys;        // sorted by path, each path once
    std::vector<compact_value> values;    // each key's run, in file order
    std::vector<uint32_t> by_name;        // each key's run again, sorted by name

    std::u16string_view path(const compact_key& k) const { return {names.data() + k.path_at, k.path_length}; }
    std::u16string_view name(const compact_value& v) const { return {names.data() + v.name_at, v.name_length}; }

    // The first key not before path.
    size_t lower_bound(std::u16string_view p) const
    {
        // A binary search that is right only while keys are sorted by compare_paths.
        auto it = std::partition_point(keys.begin(), keys.end(),
                                       [&](const compact_key& k) { return compare_paths(path(k), p) < 0; });
        return static_cast<size_t>(it - keys.begin());
    }

    // Whether a key of that path exists; own is its section's key, or null.
    bool find(std::u16string_view p, const compact_key*& own) const
    {
        own = nullptr;
        size_t at = lower_bound(p);
        if (at < keys.size() && compare_paths(path(keys[at]), p) == 0) {
            own = &keys[at];
            return true;
        }
        // With just "A\B\C" stored, a search for "A\B" lands on that key, which lies below it, so
        // "A\B" exists with own null. The empty path, the hive's root, exists even in an empty
        // hive.
        return p.empty() || (at < keys.size() && below(path(keys[at]), p));
    }

    // The names of the subkeys of a key, in upper-case order.
    std::vector<std::u16string> children(std::u16string_view p) const
    {
        std::vector<std::u16string> out;
        size_t at = lower_bound(p);
        // The characters to drop before the child's name: the parent's path and its separator, so
        // 2 for "A".
        size_t skip = p.empty() ? 0 : p.size() + 1;
        while (at < keys.size()) {
            std::u16string_view k = path(keys[at]);
            if (!below(k, p)) {
                // The search may land on the key's own section, which comes before its subkeys and
                // is stepped over.
                if (compare_paths(k, p) == 0) {
                    ++at;
                    continue;
                }
                break;
            }
            std::u16string_view rest = k.substr(skip);
            // For parent "A" and path "A\B\C" the rest is "B\C" and the child "B". Without a
            // further separator the whole rest is the child.
            std::u16string_view child = rest.substr(0, rest.find(u'\\'));
            out.emplace_back(child);
            // Past the child's whole subtree in one search.
            std::u16string_view child_path = k.substr(0, skip + child.size());
            // The child and all below it form one run from here on, so the search jumps to its end
            // and the cost follows the direct children, not the size of their subtrees.
            auto next = std::partition_point(keys.begin() + static_cast<std::ptrdiff_t>(at), keys.end(),
                                             [&](const compact_key& other) {
                                                 std::u16string_view o = path(other);
                                                 return compare_paths(o, child_path) == 0 || below(o, child_path);
                                             });
            at = static_cast<size_t>(next - keys.begin());
        }
        return out;
    }

    const compact_value* find_value(const compact_key& k, std::u16string_view n) const
    {
        // by_name keeps each key's run at the same offsets as values, so first_value serves here
        // too.
        auto first = by_name.begin() + k.first_value;
        auto last = first + k.value_count;
        auto it = std::partition_point(first, last, [&](uint32_t v) { return compare_paths(name(values[v]), n) < 0; });
        // The search stops at the first name not before n, which may be a later name or the end of
        // the run.
        if (it != last && same_text(name(values[*it]), n)) return &values[*it];
        return nullptr;
    }
};

// A parse's consumer: the writer's tree, or the readers' compact form.
class tree_sink {
 public:
    explicit tree_sink(node& root) : root_(root) {}
    bool section(const std::vector<std::u16string_view>& parts)
    {
        node* n = &root_;
        // Each section is walked from the root, creating missing parents; no parts at all means
        // the root itself.
        for (auto part : parts) n = &n->make_child(part);
        current_ = n;
        return true;
    }
    void value(std::u16string_view name, DWORD type, std::vector<uint8_t> data)
    {
        // Needs a section first; the parser refuses a value line that comes before one.
        current_->set_value(name, type, std::move(data));
    }
    void expect(size_t) {}
    bool finish() { return true; }

 private:
    node& root_;
    node* current_ = nullptr;
};

// Collects sections and values in file order while parsing, then sorts and merges them in finish.
// The index is unusable before finish succeeds, and the sink serves one parse.
class compact_sink {
 public:
    explicit compact_sink(hive_index& out) : out_(out) {}

    // Every name comes from the text and every byte from at most one of its
    // characters (two for text values): room for that is set aside at once,
    // so the pools never grow by copying; what stays untouched costs nothing.
    void expect(size_t text_units)
    {
        out_.names.reserve(text_units);
        // A quoted text of n characters makes 2n + 2 bytes from n + 2 characters: "ab" with its
        // quotes is 4 characters and gives 6 bytes, within the 8 counted for them.
        out_.bytes.reserve(2 * text_units + 2);
    }

    bool section(const std::vector<std::u16string_view>& parts)
    {
        // Stops well before positions in the pool could outgrow 32 bits; finish makes the exact
        // check.
        if (out_.names.size() > UINT32_MAX / 2) return false;
        section_record record{};
        record.path_at = static_cast<uint32_t>(out_.names.size());
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i) out_.names.push_back(u'\\');
            out_.names.append(parts[i]);
        }
        record.path_length = static_cast<uint32_t>(out_.names.size() - record.path_at);
        // An index into raw_, not into the finished values.
        record.first_value = static_cast<uint32_t>(raw_.size());
        sections_.push_back(record);
        return true;
    }

    void value(std::u16string_view name, DWORD type, const std::vector<uint8_t>& data)
    {
        compact_value v{};
        v.name_at = static_cast<uint32_t>(out_.names.size());
        v.name_length = static_cast<uint32_t>(name.size());
        out_.names.append(name);
        v.type = type;
        v.data_at = static_cast<uint32_t>(out_.bytes.size());
        v.data_length = static_cast<uint32_t>(data.size());
        out_.bytes.insert(out_.bytes.end(), data.begin(), data.end());
        raw_.push_back(v);
        // Values belong to the latest section, so their count there and the order of raw_ together
        // define its run.
        ++sections_.back().value_count;
    }

    // Sorts the sections, merges those of one key and keeps, of values of one
    // name, the first one's place and name and the last one's type and bytes.
    bool finish()
    {
        if (out_.names.size() > UINT32_MAX || out_.bytes.size() > UINT32_MAX) return false;
        std::vector<uint32_t> order(sections_.size());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        auto path_of = [&](uint32_t i) {
            return std::u16string_view(out_.names.data() + sections_[i].path_at, sections_[i].path_length);
        };
        // Stable, so sections of one key stay in file order and the first of them gives the key
        // its spelling.
        std::stable_sort(order.begin(), order.end(),
                         [&](uint32_t a, uint32_t b) { return compare_paths(path_of(a), path_of(b)) < 0; });
        std::vector<uint32_t> candidates;
        std::vector<uint32_t> by_name;
        for (size_t i = 0; i < order.size();) {
            size_t end = i + 1;
            while (end < order.size() && compare_paths(path_of(order[end]), path_of(order[i])) == 0) ++end;
            candidates.clear();
            // One key may have several sections; their values are pooled so that duplicates across
            // sections are seen too.
            for (size_t j = i; j < end; ++j) {
                const section_record& r = sections_[order[j]];
                for (uint32_t v = 0; v < r.value_count; ++v) candidates.push_back(r.first_value + v);
            }
            std::sort(candidates.begin(), candidates.end());   // file order
            add_key(sections_[order[i]], candidates, by_name);
            i = end;
        }
        out_.by_name = std::move(by_name);
        // Swapping with an empty vector gives the memory back, which clear would not.
        std::vector<section_record>().swap(sections_);
        std::vector<compact_value>().swap(raw_);
        out_.keys.shrink_to_fit();
        out_.values.shrink_to_fit();
        return true;
    }

 private:
    struct section_record {
        uint32_t path_at, path_length, first_value, value_count;
    };

    // Example with a=1, b=2, A=3 at positions 0, 1, 2: sorted is 0, 2, 1; last_of[0] is 2,
    // last_of[1] is 1 and last_of[2] stays none; firsts is 0, 1. The key keeps a=3 and b=2, in
    // that order.
    void add_key(const section_record& r, const std::vector<uint32_t>& candidates, std::vector<uint32_t>& by_name)
    {
        compact_key k{r.path_at, r.path_length, static_cast<uint32_t>(out_.values.size()), 0};
        auto name_of = [&](uint32_t v) { return std::u16string_view(out_.names.data() + raw_[v].name_at, raw_[v].name_length); };
        // Positions in candidates, sorted by name; for each name's first
        // position, the position of its last value.
        constexpr uint32_t none = UINT32_MAX;
        std::vector<uint32_t> sorted(candidates.size());
        for (uint32_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
        // Stable, so within one name the lowest position comes first and the highest last.
        std::stable_sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) {
            return compare_paths(name_of(candidates[a]), name_of(candidates[b])) < 0;
        });
        std::vector<uint32_t> last_of(candidates.size(), none);
        std::vector<uint32_t> firsts;
        for (size_t i = 0; i < sorted.size();) {
            size_t end = i + 1;
            while (end < sorted.size() &&
                   compare_paths(name_of(candidates[sorted[end]]), name_of(candidates[sorted[i]])) == 0)
                ++end;
            last_of[sorted[i]] = sorted[end - 1];
            firsts.push_back(sorted[i]);
            i = end;
        }
        std::vector<uint32_t>().swap(sorted);
        std::vector<uint32_t> placed(candidates.size(), none);
        // Runs through positions in file order, so the kept values keep that order; a position
        // that is not its name's first is skipped.
        for (uint32_t at = 0; at < candidates.size(); ++at) {
            if (last_of[at] == none) continue;
            compact_value kept = raw_[candidates[last_of[at]]];
            // Type and bytes come from the last value of the name, the spelling from the first.
            kept.name_at = raw_[candidates[at]].name_at;
            kept.name_length = raw_[candidates[at]].name_length;
            placed[at] = static_cast<uint32_t>(out_.values.size());
            out_.values.push_back(kept);
        }
        // firsts is in name order, so its places form this key's sorted run for find_value.
        for (uint32_t first : firsts) by_name.push_back(placed[first]);
        k.value_count = static_cast<uint32_t>(firsts.size());
        // finish calls in path order, which is what keeps keys sorted.
        out_.keys.push_back(k);
    }

    hive_index& out_;
    std::vector<section_record> sections_;
    std::vector<compact_value> raw_;
};

// ---- parsing ----------------------------------------------------------

std::vector<std::u16string_view> split_path(std::u16string_view path)
{
    std::vector<std::u16string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        // Empty parts are dropped, so "A\\B\" gives A and B. The parts are views into path and
        // must not outlive its text.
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
            // Backslash and quote are the only escapes; another one, or a backslash at the end,
            // fails the parse.
            if (i + 1 >= s.size() || (s[i + 1] != u'\\' && s[i + 1] != u'"')) return false;
            c = s[++i];
        }
        text.push_back(c);
    }
    // The line ended before a closing quote.
    return false;
}

// UTF-16 with the low byte first and a closing zero unit: "A" becomes 41 00 00 00.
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
    // An empty list is valid and means a value with no bytes.
    if (s.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t comma = s.find(u',', start);
        std::u16string_view item = trim(s.substr(start, comma == std::u16string_view::npos ? s.npos : comma - start));
        // Each item has one or two digits, so a byte cannot overflow; a trailing comma leaves an
        // empty item and is refused.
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

// Accepts a narrow form of .reg text and gives up at the first line it does not understand, so a
// damaged hive is refused whole rather than half read. The text and the sink must outlive it.
template <typename Sink>
class parser {
 public:
    parser(std::u16string_view text, std::u16string_view first_root, std::u16string_view second_root, Sink& sink)
        : text_(text), first_root_(first_root), second_root_(second_root), sink_(sink)
    {
    }

    bool run()
    {
        bool seen_header = false;
        bool in_section = false;
        std::u16string_view line;
        while (next_line(line)) {
            std::u16string_view t = trim(line);
            if (t.empty()) continue;
            if (!seen_header) {
                // The header must be the first line that is not blank; even a comment may not come
                // before it.
                if (t != header) return false;
                seen_header = true;
                continue;
            }
            if (t.front() == u';') continue;
            if (t.front() == u'[') {
                if (!section(t)) return false;
                in_section = true;
                continue;
            }
            // A value needs a section to belong to.
            if (!in_section || !value_line(t)) return false;
        }
        // A file without a header fails, an empty one included. The sink finishes only when all
        // lines were good.
        return seen_header && sink_.finish();
    }

 private:
    bool next_line(std::u16string_view& line)
    {
        if (at_ >= text_.size()) return false;
        size_t end = text_.find(u'\n', at_);
        if (end == std::u16string_view::npos) end = text_.size();
        line = text_.substr(at_, end - at_);
        // Lets CRLF and LF files through alike.
        if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
        // May pass the end of the text, which the test at the top takes as no more lines.
        at_ = end + 1;
        return true;
    }

    // "[ROOT\a\b]": the key a\b (and with it its parents).
    bool section(std::u16string_view t)
    {
        if (t.size() < 2 || t.back() != u']') return false;
        std::u16string_view inside = t.substr(1, t.size() - 2);
        // "[-" marks a key deletion in import files and has no meaning in a stored hive.
        if (inside.empty() || inside.front() == u'-') return false;
        if (inside.find(u"\\\\") != std::u16string_view::npos) return false;
        std::u16string_view rest;
        // A user's hive may carry its sections under either of two names; an empty second root is
        // not tried.
        if (!strip_root(inside, first_root_, rest) && !(second_root_.size() && strip_root(inside, second_root_, rest)))
            return false;
        auto parts = split_path(rest);
        // change_hive applies the same limits, so what it writes can be read again.
        if (parts.size() > max_key_depth) return false;
        for (auto part : parts)
            if (part.size() > max_key_name) return false;
        return sink_.section(parts);
    }

    static bool strip_root(std::u16string_view inside, std::u16string_view root, std::u16string_view& rest)
    {
        if (inside.size() < root.size() || !same_text(inside.substr(0, root.size()), root)) return false;
        rest = inside.substr(root.size());
        if (rest.empty()) return true;
        // The root must end there or be followed by a separator and more: "HKEY_USERSX" and
        // "HKEY_USERS\" both fail.
        if (rest.front() != u'\\' || rest.size() == 1) return false;
        rest.remove_prefix(1);
        return rest.back() != u'\\';
    }

    bool value_line(std::u16string_view t)
    {
        std::u16string name;
        std::u16string_view rest;
        if (t.front() == u'@') {
            // Leaves name empty, which stands for the default value.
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
            sink_.value(name, REG_SZ, sz_bytes(text));
            return true;
        }
        if (rest.substr(0, 6) == u"dword:") {
            std::u16string_view digits = rest.substr(6);
            // Eight hex digits fill 32 bits, so v cannot overflow.
            if (digits.empty() || digits.size() > 8) return false;
            uint32_t v = 0;
            for (char16_t c : digits) {
                int d = hex_digit(c);
                if (d < 0) return false;
                v = v * 16 + static_cast<uint32_t>(d);
            }
            // Stored low byte first: dword:1f becomes 1f 00 00 00.
            sink_.value(name, REG_DWORD,
                           {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                            static_cast<uint8_t>(v >> 24)});
            return true;
        }
        DWORD type = REG_BINARY;
        if (rest.substr(0, 4) == u"hex:") {
            rest.remove_prefix(4);
        } else if (rest.substr(0, 4) == u"hex(") {
            size_t close = rest.find(u')');
            // The digits start at 4, so a bracket at 4 means none and one beyond 12 means more
            // than eight.
            if (close == std::u16string_view::npos || close == 4 || close > 12 || rest.substr(close, 2) != u"):")
                return false;
            type = 0;
            // The number is hexadecimal: hex(2): gives type 2 and hex(a): type 10.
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
            // A backslash on the last line promises bytes that do not come.
            if (!next_line(more)) return false;
            list.append(trim(more));
        }
        std::vector<uint8_t> bytes;
        if (!parse_hex_list(list, bytes)) return false;
        sink_.value(name, type, std::move(bytes));
        return true;
    }

    std::u16string_view text_;
    size_t at_ = 0;
    std::u16string_view first_root_, second_root_;
    Sink& sink_;
};

// Decodes a hive file's bytes (UTF-16LE with a mark, else UTF-8) and parses
// them into the sink; utf16 tells which encoding it was.
template <typename Sink>
bool parse_hive(std::string& bytes, std::u16string_view first_root, std::u16string_view second_root, Sink& sink,
                bool& utf16)
{
    std::u16string text;
    utf16 = false;
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xff && static_cast<uint8_t>(bytes[1]) == 0xfe) {
        // The mark is two bytes and each unit two, so an odd length means a cut file.
        if (bytes.size() % 2 != 0) return false;
        text.resize((bytes.size() - 2) / 2);
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 + 2 * i]) |
                                            (static_cast<uint8_t>(bytes[3 + 2 * i]) << 8));
        utf16 = true;
    } else {
        std::string_view body(bytes);
        if (body.substr(0, 3) == "\xef\xbb\xbf") body.remove_prefix(3);
        text = from_utf8(body);
    }
    std::string().swap(bytes);   // the file's bytes are not needed while parsing
    // compare_paths gives zero to the separator, so a real zero in a name would sort as one.
    if (text.find(u'\0') != std::u16string::npos) return false;
    sink.expect(text.size());
    return parser<Sink>(text, first_root, second_root, sink).run();
}

// ---- writing ----------------------------------------------------------

void append_escaped(std::u16string& out, std::u16string_view text)
{
    out.push_back(u'"');
    for (char16_t c : text) {
        // Escapes just the two characters parse_quoted accepts after a backslash, so the text
        // reads back unchanged.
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
    // Leaves out the closing zero: 6 bytes are 2 characters and the terminator, which is checked
    // next.
    size_t units = v.data.size() / 2 - 1;
    if (v.data[2 * units] != 0 || v.data[2 * units + 1] != 0) return false;
    text.clear();
    for (size_t i = 0; i < units; ++i) {
        char16_t c = static_cast<char16_t>(v.data[2 * i] | (v.data[2 * i + 1] << 8));
        // Also catches a zero inside the text, which the parser would refuse.
        if (c < 0x20) return false;
        text.push_back(c);
    }
    // A lone surrogate has no valid UTF-8 form and would not survive the file; such a value goes
    // out as hex instead.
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

// Uses the readable forms only where they give back the same type and bytes; everything else is
// written as hex.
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
        // The longest text is "dword:" with eight digits and the closing zero, 15 bytes.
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
        // Starts from what the name and type already take up on this line.
        size_t column = out.size() - out.rfind(u'\n');
        for (size_t i = 0; i < v.data.size(); ++i) {
            std::snprintf(buffer, sizeof buffer, "%02x%s", v.data[i], i + 1 < v.data.size() ? "," : "");
            out.append(from_utf8(buffer));
            column += 3;
            // The break comes after a comma and never after the last byte, as a closing backslash
            // would make the parser want another line.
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
    // A key with subkeys and no values needs no section, since deeper ones imply it; an empty key
    // without subkeys gets one, or it would be lost.
    if (!n.values.empty() || n.children.empty()) {
        out.append(u"[").append(path).append(u"]").append(eol);
        for (const auto& v : n.values) append_value(out, v, eol);
        out.append(eol);
    }
    // The recursion is bounded, as the parser and change_hive both refuse paths beyond
    // max_key_depth.
    for (const auto& [key, child] : n.children) append_node(out, *child, path + u"\\" + child->name, eol);
}

std::string serialise(const hive& h, std::u16string_view root_name)
{
    std::u16string_view eol = h.utf16 ? u"\r\n" : u"\n";
    std::u16string text(header);
    text.append(eol).append(eol);
    // The root exists even without a section, so it is written only when it has values.
    if (!h.root.values.empty()) {
        text.append(u"[").append(root_name).append(u"]").append(eol);
        for (const auto& v : h.root.values) append_value(text, v, eol);
        text.append(eol);
    }
    for (const auto& [key, child] : h.root.children)
        append_node(text, *child, std::u16string(root_name) + u"\\" + child->name, eol);
    if (!h.utf16) return to_utf8(text);
    // The mark by which parse_hive recognises UTF-16 at the next read.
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
    // Wants a capital S, so text from callers is folded first. Digits and dashes alone leave no
    // way to name another folder.
    if (sid.size() < 4 || sid.size() > 184 || sid.substr(0, 2) != u"S-") return false;
    for (char16_t c : sid.substr(2))
        if (!(c == u'-' || (c >= u'0' && c <= u'9'))) return false;
    return sid.back() != u'-';
}

// Where a hive lies, which root names its sections may carry and the mode its file gets.
struct hive_ref {
    std::string file;
    // Also the name used for writing, so sections read under second_name come out under this one.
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
    std::shared_ptr<const hive_index> parsed;  // null when the file did not parse
};

// Held for looking up and storing, not while a file is read or parsed.
std::mutex cache_lock;
// Keyed by file path. A missing file gets no entry.
std::map<std::string, cached_hive> cache;  // guarded by cache_lock

// One shared index for all missing hives, in which just the root exists.
const std::shared_ptr<const hive_index>& empty_hive()
{
    static const std::shared_ptr<const hive_index> empty = std::make_shared<hive_index>();
    return empty;
}

// Reads a hive file freshly (for a writer, under its lock).
DWORD read_hive(const hive_ref& ref, hive& out, bool& exists)
{
    unique_fd fd;
    file_identity identity;
    exists = false;
    DWORD opened = open_host_for_reading(ref.file, fd, identity);
    // A hive that does not exist yet is no error: the writer starts from an empty tree, in UTF-8.
    if (opened == ERROR_FILE_NOT_FOUND || opened == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
    if (opened != ERROR_SUCCESS) return opened;
    exists = true;
    std::string bytes;
    DWORD read = read_whole(fd.get(), max_hive_bytes, bytes);
    // A hive over the limit is reported like one that does not parse.
    if (read == ERROR_FILE_TOO_LARGE) return ERROR_BADDB;
    if (read != ERROR_SUCCESS) return read;
    tree_sink sink(out.root);
    return parse_hive(bytes, ref.root_name, ref.second_name, sink, out.utf16) ? ERROR_SUCCESS : ERROR_BADDB;
}

// The hive as it is now, from the cache when the file has not changed.
DWORD load_hive(const hive_ref& ref, std::shared_ptr<const hive_index>& out, bool& exists)
{
    unique_fd fd;
    file_identity identity;
    exists = false;
    // The file is opened at each load, even when the cache will answer, because its identity must
    // come from the file as it is now.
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
        // A replaced or changed file has another identity and is parsed again.
        if (found != cache.end() && found->second.identity == identity) {
            out = found->second.parsed;
            // Failures are cached as well, so a broken hive is not parsed anew at each open.
            return out ? ERROR_SUCCESS : ERROR_BADDB;
        }
    }
    // The lock is released here, so two threads may parse the same hive at once; each gets a
    // complete index and the later store stays.
    std::string bytes;
    DWORD read = read_whole(fd.get(), max_hive_bytes, bytes);
    if (read != ERROR_SUCCESS && read != ERROR_FILE_TOO_LARGE) return read;
    std::shared_ptr<hive_index> parsed = std::make_shared<hive_index>();
    compact_sink sink(*parsed);
    bool utf16 = false;
    // An oversized file is remembered as unparsable under its identity, just like a malformed one.
    if (read != ERROR_SUCCESS || !parse_hive(bytes, ref.root_name, ref.second_name, sink, utf16)) parsed.reset();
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
        // Without a separator the whole path is the SID. Folding lets any spelling reach the same
        // file.
        std::u16string sid = folded(path.substr(0, slash));
        if (!valid_sid(sid)) return ERROR_FILE_NOT_FOUND;
        ref = user_hive(sid);
        // "S-1-5-18\Software\A" gives the hive of S-1-5-18 and the inside path "Software\A", a
        // view into the caller's path.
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
    // A folder that cannot be opened counts as having no users.
    if (opened < 0) return sids;
    unique_fd fd(opened);
    std::vector<std::string> names;
    if (syscalls().list_directory(fd.get(), names) != 0) return sids;
    for (const auto& name : names) {
        // The length test also drops a file named just ".reg".
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".reg") != 0) continue;
        std::u16string sid = from_utf8(name.substr(0, name.size() - 4));
        if (valid_sid(sid)) sids.push_back(folded(sid));
    }
    // Directory order is arbitrary; sorting gives enumeration a dependable one.
    std::sort(sids.begin(), sids.end());
    return sids;
}

// A path's parts joined by single separators, as the compact form keeps them.
std::u16string joined(std::u16string_view path)
{
    // "A\\B\" becomes "A\B"; without this, lookups by compare_paths would miss keys over doubled
    // separators.
    std::u16string out;
    for (auto part : split_path(path)) {
        if (!out.empty()) out.push_back(u'\\');
        out.append(part);
    }
    return out;
}

// Names are written as they stand on one line of the file, so they hold no
// control characters.
bool printable(std::u16string_view name)
{
    // A line break inside a name would split its line and make the whole hive unreadable.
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
    // The users root only lists hives and has no file to change.
    if (root == root_key::users && path.empty()) return ERROR_ACCESS_DENIED;
    DWORD located = locate(root, path, ref, inside);
    // A malformed SID means no such key to a reader, but a bad argument to a writer.
    if (located != ERROR_SUCCESS) return located == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_PARAMETER : located;
    if (ref.file.empty()) return ERROR_INVALID_PARAMETER;
    if (!inside.empty() && inside.front() == u'\\') return ERROR_BAD_PATHNAME;
    auto parts = split_path(inside);
    // The parser's own limits: a deeper or longer name would be written once and then make the
    // hive unreadable.
    if (parts.size() > max_key_depth) return ERROR_INVALID_PARAMETER;
    for (auto part : parts)
        if (part.size() > max_key_name || !printable(part)) return ERROR_INVALID_PARAMETER;

    std::string::size_type slash = ref.file.find_last_of('/');
    // The machine hive is read by every account; a user's hive by its user only.
    unsigned folder_mode = ref.mode == 0644 ? 0755 : 0700;
    if (slash != std::string::npos && slash > 0 && !ensure_folder(ref.file.substr(0, slash), folder_mode))
        return ERROR_PATH_NOT_FOUND;
    // Covers reading, changing and replacing. Otherwise two writers could start from the same
    // content and the later one would wipe out the other's change. It is released on return.
    host_file_lock lock;
    DWORD locked = lock.lock(ref.file);
    if (locked != ERROR_SUCCESS) return locked;
    hive h;
    bool exists = false;
    // Reads the file and not the cache, since the change must build on the latest content.
    DWORD read = read_hive(ref, h, exists);
    if (read != ERROR_SUCCESS) return read;
    DWORD changed = change(h.root, parts);
    // A callback that fails leaves the file as it was, even if the tree was partly altered.
    if (changed != ERROR_SUCCESS) return changed;
    DWORD written = replace_host_file(ref.file, serialise(h, ref.root_name), ref.mode);
    if (written == ERROR_SUCCESS) {
        // Dropped only after a successful write, so the next open parses the new file; open keys
        // keep their old snapshot.
        std::lock_guard<std::mutex> guard(cache_lock);
        cache.erase(ref.file);
    }
    return written;
}

}  // namespace

// ---- keys --------------------------------------------------------------

struct key::impl {
    // Keeps the index alive after the cache has dropped it. It is null for the users root.
    std::shared_ptr<const hive_index> snapshot;
    std::u16string path;                       // in the hive, parts joined by "\"
    // Points into snapshot's keys and is valid only as long as that is held.
    const compact_key* own = nullptr;          // its section; null when only deeper keys name it
    std::vector<std::u16string> subkeys;       // found at the first enumeration
    bool subkeys_known = false;
    // Such a key has subkeys from sids and no values, so methods test this before touching
    // snapshot.
    bool users_root = false;
    std::vector<std::u16string> sids;  // for the HKEY_USERS root
};

namespace {

// Opens the key at a path of a snapshot.
DWORD open_in(const std::shared_ptr<const hive_index>& snapshot, std::u16string path, std::unique_ptr<key::impl>& opened)
{
    const compact_key* own = nullptr;
    // On failure opened is left untouched.
    if (!snapshot->find(path, own)) return ERROR_FILE_NOT_FOUND;
    opened->snapshot = snapshot;
    opened->path = std::move(path);
    opened->own = own;
    return ERROR_SUCCESS;
}

}  // namespace

// The special members are defined here, after impl, because destroying the pointer to it needs the
// complete type.
key::key() = default;
key::~key() = default;
key::key(key&&) noexcept = default;
key& key::operator=(key&&) noexcept = default;

bool key::is_open() const { return impl_ != nullptr; }

// Harmless on a key that is already closed.
void key::close() { impl_.reset(); }

DWORD key::enum_subkey(DWORD index, std::u16string& name) const
{
    if (!impl_) return ERROR_INVALID_HANDLE;
    if (impl_->users_root) {
        if (index >= impl_->sids.size()) return ERROR_NO_MORE_ITEMS;
        name = impl_->sids[index];
        return ERROR_SUCCESS;
    }
    // The list is built once and kept: the snapshot cannot change, so an index names the same
    // subkey on each call.
    if (!impl_->subkeys_known) {
        impl_->subkeys = impl_->snapshot->children(impl_->path);
        impl_->subkeys_known = true;
    }
    if (index >= impl_->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    name = impl_->subkeys[index];
    return ERROR_SUCCESS;
}

DWORD key::enum_value(DWORD index, std::u16string& name, DWORD& type, std::vector<uint8_t>& data) const
{
    if (!impl_) return ERROR_INVALID_HANDLE;
    // A key known only through deeper ones has no section and so no values.
    if (impl_->users_root || !impl_->own || index >= impl_->own->value_count) return ERROR_NO_MORE_ITEMS;
    const hive_index& h = *impl_->snapshot;
    // Indexes follow file order, not name order.
    const compact_value& v = h.values[impl_->own->first_value + index];
    name = h.name(v);
    type = v.type;
    data.assign(h.bytes.begin() + v.data_at, h.bytes.begin() + v.data_at + v.data_length);
    return ERROR_SUCCESS;
}

DWORD key::query_value(std::u16string_view name, DWORD* type, void* data, DWORD* size) const
{
    if (!impl_) return ERROR_INVALID_HANDLE;
    // Data without a size would leave no way to know how much fits.
    if (data && !size) return ERROR_INVALID_PARAMETER;
    // Both kinds of key without a section of their own report the value as not found.
    const compact_value* v =
        impl_->users_root || !impl_->own ? nullptr : impl_->snapshot->find_value(*impl_->own, name);
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (type) *type = v->type;
    DWORD needed = v->data_length;
    if (!size) return ERROR_SUCCESS;
    // Asking without a buffer gives the length, which read_string uses to size its own.
    if (!data) {
        *size = needed;
        return ERROR_SUCCESS;
    }
    // Copies nothing when the buffer is short, but type and the needed size are already given.
    if (*size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    // An empty value may come with null pointers, which memcpy must not be given.
    if (needed) std::memcpy(data, impl_->snapshot->bytes.data() + v->data_at, needed);
    *size = needed;
    return ERROR_SUCCESS;
}

DWORD open_key(root_key root, std::u16string_view path, DWORD /*access*/, key& out)
{
    // Closed first, so each failure below leaves out closed.
    out.close();
    if (!path.empty() && path.front() == u'\\') return ERROR_BAD_PATHNAME;
    auto opened = std::make_unique<key::impl>();
    if (root == root_key::users && split_path(path).empty()) {
        opened->users_root = true;
        // Listed once at opening; a hive that appears later shows up when the root is opened
        // again.
        opened->sids = user_sids();
        out.impl_ = std::move(opened);
        return ERROR_SUCCESS;
    }
    hive_ref ref;
    std::u16string_view inside;
    DWORD located = locate(root, path, ref, inside);
    if (located != ERROR_SUCCESS) return located;
    bool exists = false;
    // For the machine and the current user a missing file loads as an empty hive, so their roots
    // can be opened before anything was written.
    DWORD loaded = load_hive(ref, opened->snapshot, exists);
    if (loaded != ERROR_SUCCESS) return loaded;
    // Below HKEY_USERS only the hives that exist are keys.
    if (root == root_key::users && !exists) return ERROR_FILE_NOT_FOUND;
    // Taken out of opened, which open_in fills only when the key is found.
    std::shared_ptr<const hive_index> snapshot = std::move(opened->snapshot);
    DWORD found = open_in(snapshot, joined(inside), opened);
    if (found != ERROR_SUCCESS) return found;
    out.impl_ = std::move(opened);
    return ERROR_SUCCESS;
}

DWORD open_subkey(const key& parent, std::u16string_view path, DWORD access, key& out)
{
    if (!parent.impl_) {
        out.close();
        return ERROR_INVALID_HANDLE;
    }
    // The users root has no snapshot, so the SID and the rest are resolved as a fresh path.
    if (parent.impl_->users_root) return open_key(root_key::users, path, access, out);
    if (!path.empty() && path.front() == u'\\') {
        out.close();
        return ERROR_BAD_PATHNAME;
    }
    // Copied before out is touched, so out may be the parent itself.
    std::u16string full = parent.impl_->path;
    std::u16string below_parent = joined(path);
    // A separator is added only between two non-empty paths; an empty subpath opens the parent's
    // key again.
    if (!full.empty() && !below_parent.empty()) full.push_back(u'\\');
    full.append(below_parent);
    auto opened = std::make_unique<key::impl>();
    // The child shares the parent's snapshot, so both show one state of the hive. To see later
    // writes, open from the root again.
    std::shared_ptr<const hive_index> snapshot = parent.impl_->snapshot;
    DWORD found = open_in(snapshot, std::move(full), opened);
    if (found != ERROR_SUCCESS) {
        out.close();
        return found;
    }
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
    // Both queries go to the same snapshot, so the size learned first still fits.
    queried = k.query_value(name, &type, bytes.data(), &size);
    if (queried != ERROR_SUCCESS) return queried;
    value.clear();
    // Stops at the first zero unit and ignores an odd last byte, so data without a terminator is
    // read too. REG_EXPAND_SZ text comes back unexpanded.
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
    // More than four bytes cannot be a dword, whatever the type says.
    if (queried == ERROR_MORE_DATA) return ERROR_UNSUPPORTED_TYPE;
    if (queried != ERROR_SUCCESS) return queried;
    // query_value has set size to the real length, which catches shorter data as well.
    if (type != REG_DWORD || size != 4) return ERROR_UNSUPPORTED_TYPE;
    value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<DWORD>(bytes[3]) << 24);
    return ERROR_SUCCESS;
}

DWORD write_value(root_key root, std::u16string_view path, std::u16string_view name, DWORD type, const void* data,
                  DWORD size)
{
    if (name.size() > max_value_name || !printable(name) || (size && !data)) return ERROR_INVALID_PARAMETER;
    const auto* p = static_cast<const uint8_t*>(data);
    // An own copy, which the callback can move into the tree; with size 0 a null pointer is fine.
    std::vector<uint8_t> bytes(p, p + size);
    return change_hive(root, path, [&](node& top, const std::vector<std::u16string_view>& parts) {
        node* n = &top;
        // Keys missing along the path are created, so a value can be written without create_key.
        for (auto part : parts) n = &n->make_child(part);
        n->set_value(name, type, std::move(bytes));
        return ERROR_SUCCESS;
    });
}

DWORD write_string(root_key root, std::u16string_view path, std::u16string_view name, std::u16string_view value)
{
    std::vector<uint8_t> bytes = sz_bytes(value);
    // The size includes the terminator: "ab" is stored as 6 bytes.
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
        // An existing key is kept with all it holds, and the call still succeeds.
        for (auto part : parts) n = &n->make_child(part);
        return ERROR_SUCCESS;
    });
}

DWORD delete_value(root_key root, std::u16string_view path, std::u16string_view name)
{
    return change_hive(root, path, [&](node& top, const std::vector<std::u16string_view>& parts) -> DWORD {
        node* n = &top;
        for (auto part : parts) {
            // Uses child and not make_child, so a failed deletion creates nothing.
            n = n->child(part);
            if (!n) return ERROR_FILE_NOT_FOUND;
        }
        return n->delete_value(name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

DWORD delete_key(root_key root, std::u16string_view path)
{
    return change_hive(root, path, [&](node& top, const std::vector<std::u16string_view>& parts) -> DWORD {
        // A hive's root cannot be deleted.
        if (parts.empty()) return ERROR_ACCESS_DENIED;
        node* n = &top;
        // Stops one part early, as the last key has to be erased from its parent's map.
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            n = n->child(parts[i]);
            if (!n) return ERROR_FILE_NOT_FOUND;
        }
        // The node owns its children, so the whole subtree goes. If the parent is left with
        // neither values nor subkeys, append_node gives it a section and it lives on.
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
    // Without a separator the whole text is the root's name and path becomes empty.
    // "HKLM\Software\A" gives local_machine and "Software\A".
    std::u16string_view first = full_path.substr(0, slash);
    for (const auto& n : names) {
        if (!same_text(first, n.name)) continue;
        root = n.root;
        path = slash == std::u16string_view::npos ? std::u16string() : std::u16string(full_path.substr(slash + 1));
        return true;
    }
    // root and path keep what they held.
    return false;
}

std::string user_hive_file(std::u16string_view sid)
{
    std::u16string canonical = folded(sid);
    // An invalid SID gives an empty name, which change_hive refuses; a valid one names the same
    // file in any letter case.
    return valid_sid(canonical) ? user_hive_folder() + "/" + to_utf8(canonical) + ".reg" : std::string();
}

}  // namespace wq::platform::registry

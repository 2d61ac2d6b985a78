// Resources and language selection (foundation/resources.h).
#include "foundation/resources.h"

#include <cstring>

#include "foundation/wq_string.h"
#include "platform/locale.h"
#include "platform/registry.h"

using wq::platform::HBITMAP;
using wq::platform::HICON;
using wq::platform::module_handle;
using wq::platform::resource_handle;

namespace {

// While this is null, library_file gives "" and search_sources gives up before it asks any source.
module_handle library_module = nullptr;

constexpr WORD english_us = 0x0409;
constexpr WORD unreadable_ui_language = 0x0578;
// Keeps the low 10 bits of a language identifier, its primary language: 0x0807 & 0x3ff is 0x0007.
constexpr WORD primary_mask = 0x3ff;
constexpr uint32_t oem_first_id = 20000;
constexpr uint32_t oem_end_id = 25000;
constexpr const char16_t* language_key = u"Software\\Wequin International\\General\\Language";
constexpr const char16_t* volatile_language_key = u"Software\\Wequin International\\General\\Language\\Volatile";

// A REG_DWORD of exactly 4 bytes that is a language identifier (not 0, at
// most 16 bits); anything else gives no answer.
bool language_value(const char16_t* path, const char16_t* name, WORD& language)
{
    using namespace wq::platform::registry;
    key k;
    if (open_key(root_key::current_user, path, KEY_READ, k) != ERROR_SUCCESS) return false;
    DWORD type = 0, value = 0, size = sizeof value;
    if (k.query_value(name, &type, &value, &size) != ERROR_SUCCESS) return false;
    // The range is checked before the narrowing cast, which would otherwise cut 0x10409 down to
    // 0x0409 and pass it off as a language. The output is written only on success, so
    // get_ui_language can go on to its next choice.
    if (type != REG_DWORD || size != sizeof value || value == 0 || value > 0xFFFF) return false;
    language = static_cast<WORD>(value);
    return true;
}

// Writes the identifier as exactly four upper-case digits, highest nibble first: folder "C:\App",
// stem "oem" and 0x0407 give "C:\App\oem_0407.dll". An empty folder gets no backslash, so the path
// does not turn into one from the root.
std::u16string language_module_path(const std::u16string& folder, const std::u16string& stem, WORD language)
{
    static const char16_t hex[] = u"0123456789ABCDEF";
    std::u16string path = folder;
    if (!path.empty() && path.back() != u'\\') path.push_back(u'\\');
    path += stem;
    path += u"_";
    for (int shift = 12; shift >= 0; shift -= 4) path.push_back(hex[(language >> shift) & 0xF]);
    path += u".dll";
    return path;
}

// The callback has no other way to hand back its result: param is the address of the caller's
// WORD, passed as an integer.
bool first_language(module_handle, uint32_t, uint32_t, WORD language, intptr_t param)
{
    *reinterpret_cast<WORD*>(param) = language;
    return false;  // the first language is enough
}

// One module of a source: found when it holds the resource in the language
// (or, with fallbacks, in one of the fallback languages) and, for a string,
// its entry is not empty.
bool try_module(const std::u16string& path, WORD language, bool fallbacks, uint32_t type, uint32_t id,
                module_handle& module, resource_handle& resource)
{
    using namespace wq::platform;
    // The cache keeps the module, so none of the returns below frees it, not even when the
    // resource is missing.
    module_handle m = module_cache().get(path);
    if (!m) return false;
    // Strings are stored in blocks of 16 whose names start at 1: id 20005 is in block 1251 (20005
    // / 16 + 1), at entry 5 (20005 & 15).
    uint32_t name = type == RT_STRING ? (id >> 4) + 1 : id;
    resource_handle r = find_resource_ex(m, type, name, language);
    if (!r && fallbacks) {
        const WORD primary = language & primary_mask;
        // The primary language alone, its default sublanguage (0x400 is sublanguage 1 above the 10
        // primary bits), then US English and plain English. For 0x0807 the order is 0x0007,
        // 0x0407, 0x0409, 0x0009.
        const WORD others[] = {primary, static_cast<WORD>(primary | 0x400), english_us, 0x0009};
        for (WORD other : others) {
            r = find_resource_ex(m, type, name, other);
            if (r) break;
        }
        if (!r) {
            WORD any = 0;
            if (enum_resource_languages(m, type, name, first_language, reinterpret_cast<intptr_t>(&any)))
                r = find_resource_ex(m, type, name, any);
        }
    }
    if (!r) return false;
    // A block exists as soon as one of its 16 strings does, so finding it does not prove that this
    // string is there. A missing or empty entry fails the module, and the caller moves on to its
    // next one.
    if (type == RT_STRING) {
        size_t offset = 0, length = 0;
        const void* block = lock_resource(load_resource(m, r));
        if (!locate_string_block_entry(block, sizeof_resource(m, r), id & 15, offset, length) || length == 0)
            return false;
    }
    // Written only once every check has passed, so a failed try leaves the caller's handles alone
    // for the next one.
    module = m;
    resource = r;
    return true;
}

// The library's own file, or "" when it is not known.
std::u16string library_file()
{
    if (!library_module) return {};
    return wq::platform::module_file_name(library_module);
}

std::u16string folder_of(const std::u16string& path)
{
    std::u16string::size_type slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

// Asks the three sources in turn; accept decides whether what a source found
// is usable (a cut-short resource is not) and ends the search when it is.
template <typename Accept>
bool search_sources(uint32_t id, uint32_t type, Accept accept)
{
    std::u16string library = library_file();
    if (library.empty()) return false;
    std::u16string folder = folder_of(library);
    module_handle module = nullptr;
    resource_handle resource = nullptr;
    // In each step accept runs only after the lookup has succeeded, and its refusal leads to the
    // next source instead of ending the search. Id 24999 still asks oem.dll, 25000 does not.
    if (id >= oem_first_id && id < oem_end_id &&
        find_language_resource(id, folder.c_str(), u"oem.dll", type, &module, &resource) && accept(module, resource))
        return true;
    if (find_language_resource(id, folder.c_str(), u"GvdResource.dll", type, &module, &resource) &&
        accept(module, resource))
        return true;
    // Without a file name, find_language_resource splits the library's full path into folder and
    // file itself.
    return find_language_resource(id, library.c_str(), nullptr, type, &module, &resource) && accept(module, resource);
}

}  // namespace

// A plain store without a lock, so it must come before other threads start lookups.
void set_library_module(module_handle module) { library_module = module; }

module_handle get_library_module() { return library_module; }

WQ_module_cache::~WQ_module_cache()
{
    // Handles that get gave out, and pointers into those modules' resources, are no longer valid
    // after this.
    std::lock_guard<std::mutex> guard(lock_);
    for (module_handle h : handles_) wq::platform::free_library(h);
    handles_.clear();
    paths_.clear();
}

module_handle WQ_module_cache::get(const std::u16string& path)
{
    // Held across the load as well, so two threads asking for one new path cannot both load it.
    // The mutex is not recursive: nothing run by the load may call back into the cache.
    std::lock_guard<std::mutex> guard(lock_);
    // Paths are compared exactly, so the same file spelled in another case or with other slashes
    // counts as a new entry.
    for (size_t i = 0; i < paths_.size(); ++i)
        if (paths_[i] == path) return handles_[i];
    module_handle module = wq::platform::load_library(path);
    if (!module) return nullptr;
    paths_.push_back(path);
    handles_.push_back(module);
    return module;
}

bool WQ_module_cache::holds(std::u16string_view path) const
{
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& p : paths_)
        if (p == path) return true;
    return false;
}

std::vector<std::u16string> WQ_module_cache::paths() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return paths_;
}

WQ_module_cache& module_cache()
{
    static WQ_module_cache cache;
    return cache;
}

WQ_language_sources& language_sources()
{
    // The reference returned is writable; get_ui_language calls through it each time, so a
    // replaced entry counts from the next lookup on.
    static WQ_language_sources sources = {
        wq::platform::get_user_default_ui_language,
        wq::platform::get_user_default_lang_id,
        wq::platform::get_system_default_lang_id,
    };
    return sources;
}

WORD get_ui_language()
{
    WORD language = 0;
    // The volatile key comes first so that a forced language overrides the stored preference. A
    // value that language_value rejects counts as absent.
    if (language_value(volatile_language_key, u"ForcedLanguage", language)) return language;
    if (language_value(language_key, u"PreferredLanguage", language)) return language;
    const WQ_language_sources& sources = language_sources();
    language = sources.user_ui_language();
    if (language != 0 && language != unreadable_ui_language) return language;
    language = sources.user_lang_id();
    if (language != 0) return language;
    language = sources.system_lang_id();
    if (language != 0) return language;
    return english_us;
}

bool find_language_resource(uint32_t id, const char16_t* folder, const char16_t* file_name, uint32_t type,
                            module_handle* module, resource_handle* resource)
{
    // Cleared before any check, so callers see null handles after every failure.
    if (module) *module = nullptr;
    if (resource) *resource = nullptr;
    if (!folder) return false;
    std::u16string dir, file;
    if (file_name) {
        dir = folder;
        file = file_name;
    } else {
        // "C:\App\lib.dll" becomes folder "C:\App" and file "lib.dll"; a path without a slash is
        // all file name.
        std::u16string full = folder;
        std::u16string::size_type slash = full.find_last_of(u"\\/");
        dir = slash == std::u16string::npos ? std::u16string() : full.substr(0, slash);
        file = slash == std::u16string::npos ? full : full.substr(slash + 1);
    }
    if (file.empty()) return false;

    const WORD language = get_ui_language();
    const WORD primary = language & primary_mask;
    // Only the last dot ends the stem, so "a.b.dll" gives "a.b".
    std::u16string::size_type dot = file.find_last_of(u'.');
    std::u16string stem = dot == std::u16string::npos ? file : file.substr(0, dot);
    std::u16string self = dir;
    if (!self.empty() && self.back() != u'\\') self.push_back(u'\\');
    self += file;

    module_handle m = nullptr;
    resource_handle r = nullptr;
    // Language modules are asked without fallbacks; otherwise an English resource in the first
    // could hide a better match in the second. Only the file itself, tried last, may answer in
    // another language.
    bool found = try_module(language_module_path(dir, stem, language), language, false, type, id, m, r) ||
                 try_module(language_module_path(dir, stem, primary), primary, false, type, id, m, r) ||
                 try_module(self, language, true, type, id, m, r);
    if (!found) return false;
    if (module) *module = m;
    if (resource) *resource = r;
    return true;
}

HBITMAP load_bitmap_resource(uint32_t id)
{
    using namespace wq::platform;
    HBITMAP bitmap = nullptr;
    // The result of the search is not needed: bitmap stays null unless a source yields one.
    search_sources(id, RT_BITMAP, [&](module_handle m, resource_handle r) {
        bitmap = create_dib_bitmap(lock_resource(load_resource(m, r)), sizeof_resource(m, r));
        return bitmap != nullptr;
    });
    return bitmap;
}

HICON load_icon_resource(uint32_t id, int width, int height, module_handle* module)
{
    using namespace wq::platform;
    if (module) *module = nullptr;
    if (width == 0) width = system_icon_size;
    if (height == 0) height = system_icon_size;
    HICON icon = nullptr;
    search_sources(id, RT_GROUP_ICON, [&](module_handle m, resource_handle group) {
        // An icon takes two steps: the group is a directory from which the image nearest the
        // wanted size is picked, and that image is a resource of its own. Its id has meaning only
        // within the same module m.
        int image = lookup_icon_id_from_directory_ex(lock_resource(load_resource(m, group)),
                                                     sizeof_resource(m, group), true, width, height, LR_DEFAULTCOLOR);
        if (image == 0) return false;
        resource_handle r = find_resource(m, static_cast<uint32_t>(image), RT_ICON);
        if (!r) return false;
        icon = create_icon_from_resource_ex(lock_resource(load_resource(m, r)), sizeof_resource(m, r), true,
                                            icon_format_version, width, height, LR_DEFAULTCOLOR);
        if (icon && module) *module = m;
        return icon != nullptr;
    });
    return icon;
}

char16_t* load_string_resource(uint32_t id)
{
    using namespace wq::platform;
    char16_t* text = nullptr;
    search_sources(id, RT_STRING, [&](module_handle m, resource_handle r) {
        // The entry's offset counts bytes and its length counts UTF-16 units, hence the byte
        // pointer here and the multiplication in the copy below.
        const auto* block = static_cast<const uint8_t*>(lock_resource(load_resource(m, r)));
        size_t offset = 0, length = 0;
        if (!locate_string_block_entry(block, sizeof_resource(m, r), id & 15, offset, length) || length == 0)
            return false;
        // Stored strings carry a length and no terminator, so one more unit is allocated for it.
        text = new char16_t[length + 1];
        std::memcpy(text, block + offset, length * sizeof(char16_t));
        text[length] = u'\0';
        return true;
    });
    return text;
}

const void* load_dialog_resource(uint32_t id, size_t* size)
{
    using namespace wq::platform;
    if (size) *size = 0;
    const void* dialog = nullptr;
    search_sources(id, RT_DIALOG, [&](module_handle m, resource_handle r) {
        const void* bytes = lock_resource(load_resource(m, r));
        DWORD length = sizeof_resource(m, r);
        // Parsed only to prove the template whole; the caller gets the module's own bytes, which
        // it must not free.
        dialog_template parsed;
        if (!parse_dialog_template(bytes, length, parsed)) return false;
        dialog = bytes;
        if (size) *size = length;
        return true;
    });
    return dialog;
}

char16_t* WQ_load_string_resource(uint32_t id) { return load_string_resource(id); }

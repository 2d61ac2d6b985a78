// Resources and language selection: the user's language, the search for a
// resource through the OEM module, the product's resource module and the
// library's own file with their language modules, the process-wide cache of
// loaded modules, and the loads that turn resources into bitmaps, icons,
// strings and dialog templates. Every failure is silent and gives none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gdi.h"
#include "platform/modules.h"
#include "platform/resources.h"
#include "platform/types.h"

// The library's own module, set once by its entry point at process attach;
// its folder holds the resource modules. Null (never set): no lookup finds anything.
void set_library_module(wq::platform::module_handle module);
wq::platform::module_handle get_library_module();

// The modules lookups have loaded: each path is loaded at most once and stays
// loaded until the cache is destroyed with the library, which frees every
// one. A path that fails to load is not remembered. Lookups may come from
// several threads (the prompt, policy defaults, message boxes), so the lists
// are guarded.
class WQ_module_cache {
 public:
    WQ_module_cache() = default;
    ~WQ_module_cache();
    WQ_module_cache(const WQ_module_cache&) = delete;
    WQ_module_cache& operator=(const WQ_module_cache&) = delete;

    // The module of that logical path, loaded with LoadLibraryW when it is
    // not held yet; null when it cannot be loaded.
    wq::platform::module_handle get(const std::u16string& path);
    bool holds(std::u16string_view path) const;
    std::vector<std::u16string> paths() const;

 private:
    mutable std::mutex lock_;
    std::vector<std::u16string> paths_;                 // guarded by lock_
    std::vector<wq::platform::module_handle> handles_;  // guarded by lock_, parallel to paths_
};

// The process's cache.
WQ_module_cache& module_cache();

// Where the language choice reads the user's and the system's language.
// Production uses platform/locale.h; tests replace an entry only for what
// the host cannot produce (a UI language that reports 0x0578).
struct WQ_language_sources {
    WORD (*user_ui_language)();
    WORD (*user_lang_id)();
    WORD (*system_lang_id)();
};
WQ_language_sources& language_sources();

// The user's language, chosen afresh at every call: "ForcedLanguage", then
// "PreferredLanguage" (REG_DWORD, not 0, of the current user), then the UI
// language unless 0 or 0x0578, the user's and the system's language unless
// 0, and last 0x0409.
WORD get_ui_language();

// Finds a resource in one source: its language modules stem_LLLL.dll (the
// language, asked for alone), stem_00PP.dll (the primary language alone) and
// then the file itself with the language fallbacks. folder and file name
// name the source; with no file name, folder is the source's full path. For
// strings the wanted entry of its block must not be empty. On success module
// and resource receive the module (kept in the cache) and the resource.
bool find_language_resource(uint32_t id, const char16_t* folder, const char16_t* file_name, uint32_t type,
                            wq::platform::module_handle* module, wq::platform::resource_handle* resource);

// The four loads ask "oem.dll" (only for 20000 <= id < 25000), then
// "GvdResource.dll" in the library's folder, then the library's own file,
// and give the first success; a resource that cannot be read (cut short or
// malformed) counts as missing in its source.

// A bitmap made from bitmap resource id; delete it with delete_object.
wq::platform::HBITMAP load_bitmap_resource(uint32_t id);
// An icon of icon group id in the size nearest width x height (0: the
// system's icon size); destroy it with destroy_icon. module, when given,
// receives the module that held it.
wq::platform::HICON load_icon_resource(uint32_t id, int width, int height,
                                       wq::platform::module_handle* module = nullptr);
// A new NUL-terminated copy of string id (free it with WQ_free_text, which
// wipes it), or null.
char16_t* load_string_resource(uint32_t id);
// The dialog template id as the module holds it, checked whole; it stays
// valid while the module is loaded, that is for the life of the library.
// size, when given, receives its size in bytes.
const void* load_dialog_resource(uint32_t id, size_t* size = nullptr);

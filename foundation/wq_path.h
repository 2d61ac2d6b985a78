// WQ_path, a WQ_string that holds a logical (Windows-form) path and takes it
// apart, joins it, normalises it, asks the file system about it and creates
// folders for it; WQ_paths, an ordered list of paths with its
// double-zero-terminated multi-string form. The file system is reached
// through platform/files.h, platform/drives.h and platform/modules.h.
// Comparisons of path text ignore ASCII letter case unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/wq_string.h"
#include "platform/modules.h"
#include "platform/types.h"

class WQ_path : public WQ_string {
 public:
    // "".
    WQ_path();
    // A copy of the text; null gives a null path.
    WQ_path(const char16_t* text);
    explicit WQ_path(std::u16string_view text);
    WQ_path(const WQ_string& text);
    WQ_path(const WQ_path& other);
    WQ_path(WQ_path&& other) noexcept;
    // The module's file name (GetModuleFileNameW with room for 260
    // characters); "" when it fails or does not fit.
    explicit WQ_path(wq::platform::module_handle module);
    // The special folder of a CSIDL number (26, 28, 43), created when create
    // is set; "" when it fails.
    WQ_path(int csidl, bool create);

    ~WQ_path() override;
    // Slot 2: the ordering that puts a folder's key files first (see less).
    virtual bool less(const WQ_path& other) const;

    WQ_path& operator=(const WQ_path& other);
    WQ_path& operator=(WQ_path&& other) noexcept;
    WQ_path& operator=(const WQ_string& other);
    WQ_path& operator=(const char16_t* text);

    // Replace the text and clear the property cache.
    void assign(const char16_t* text);
    void assign(const WQ_string& other);
    void assign(const WQ_path& other);

    // Joins other onto this path in place: a null other changes nothing, a
    // null or empty path becomes other; of two backslashes where they meet
    // one is dropped; one is put between them when neither has it. Nothing
    // else is normalised.
    WQ_path& append(const WQ_path& other);
    WQ_path join(const WQ_path& other) const;
    // A copy with the text appended character for character.
    WQ_path concat(const WQ_string& text) const;

    // The text after the last backslash (the whole text without one); ""
    // for an empty text or a root.
    WQ_path file_name() const;
    // file_name without its extension (cut at its last ".").
    WQ_path base_name() const;
    // The folder that holds the path ("C:\" for "C:\x"); "" for a root, a
    // name without a separator, or a separator at the very start.
    WQ_path parent() const;
    // The root as PathStripToRootW leaves it: "C:\" of "C:\a", "\\server\share"
    // of a UNC path, "\" of a rooted path, "C:" of "C:a"; "" for a relative path.
    WQ_path root() const;
    // GetFullPathNameW of the text; an empty text is copied unchanged, a
    // failure gives "".
    WQ_path full_path() const;
    // GetLongPathNameW of the text; a copy when that fails.
    WQ_path long_path() const;

    // GetFileAttributesW succeeds, or fails with a file-encryption error (6000-6199).
    bool exists() const;
    // The nearest proper ancestor that exists; "" when none does.
    WQ_path existing_parent() const;
    // PathIsRootW ("\", "X:\", "\\server\share"), and a bare drive "X:";
    // a root is also recorded as a folder.
    bool is_root() const;
    // Not a folder by PathIsDirectoryW (a missing path is not a folder); a
    // bare drive "X:" is a root and a folder, so false.
    bool is_file() const;
    // The root is a UNC server share, or a drive of type remote.
    bool is_network() const;
    // Neither null nor empty.
    bool has_text() const;
    // folder's text is a proper prefix of this path and ends on a backslash
    // (the folder's last character, or this path's next one).
    bool is_below(const WQ_path& folder) const;
    // Both null, equal texts, or the same long_path of full_path on one root.
    bool equivalent(const WQ_path& other) const;
    // Creates the folder and its missing parents; true when it is a folder
    // afterwards, false for an empty text, an existing file, or a parent
    // that cannot be made.
    bool create_directories() const;

    // The cached answers of the file system (bits 0-1 folder, 2-3 root,
    // 10-11 location), for tests.
    uint16_t properties() const { return properties_; }

 private:
    mutable uint16_t properties_ = 0;
};

// A strict ordering of paths for sorting, by WQ_path::less.
struct WQ_path_less {
    bool operator()(const WQ_path& a, const WQ_path& b) const { return a.less(b); }
};

class WQ_paths : public std::vector<WQ_path> {
 public:
    WQ_paths();
    // One path per zero-terminated string up to the empty string that ends
    // the list; null or empty gives an empty list.
    explicit WQ_paths(const char16_t* multi_string);
    // The same, reading at most max_length characters (an unterminated
    // last string ends there): for lists that come from outside.
    WQ_paths(const char16_t* multi_string, size_t max_length);
    WQ_paths(const WQ_paths& other);
    WQ_paths& operator=(const WQ_paths& other);
    ~WQ_paths();

    // Appends a path (duplicates are kept).
    void add(const WQ_string& path);
    // Some element equals the text ignoring ASCII case.
    bool contains(const char16_t* text) const;
    void clear();

    // A new buffer (new[]; release with WQ_free_text): each element's text
    // and a zero, then one more zero.
    char16_t* to_multi_string() const;
    // A BSTR of the multi-string with its final zero (an empty list gives one
    // zero character); null when it cannot be allocated. The caller frees it.
    BSTR to_bstr();

 private:
    void release_cache();

    char16_t* cache_ = nullptr;  // the multi-string of the last to_bstr
    size_t cache_length_ = 0;
};

// Linux side of platform/sync.h: the named-object files, mutexes, events and
// sections. The design is described in the header; the wait is in
// wait_linux.cpp, the handle table in handles_linux.cpp.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/linux/kernel_object.h"
#include "platform/sandbox.h"

namespace wq::platform::detail {

namespace {

// ---- the object file format ----------------------------------------------

constexpr uint32_t object_magic = 0x4F4B5157;   // "WQKO"
constexpr uint16_t object_version = 2;
constexpr uint16_t kind_mutex = 1;
constexpr uint16_t kind_event = 2;
constexpr uint16_t kind_section = 3;
constexpr uint32_t flag_manual_reset = 1;
constexpr size_t max_name_length = 260;
constexpr uint32_t max_section_size = 1u << 30;

// The first bytes of every object file.
struct object_header {
    uint32_t magic;
    uint16_t version;
    uint16_t kind;
    uint32_t page_size;
    uint32_t flags;
    uint32_t payload_size;   // sections: the byte count asked for at creation
    uint32_t name_length;    // code units of name (the name without its prefix)
    char16_t name[max_name_length];
};
static_assert(sizeof(object_header) < 1024);

// Offsets in the header page: an event's state word; a mutex's futex word
// sits 8 bytes before the end of the page, so its robust-list node falls into
// the private page that follows.
constexpr size_t state_offset = 1024;
constexpr size_t mutex_word_back = 8;

size_t page_size()
{
    static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

size_t round_to_pages(size_t bytes) { return (bytes + page_size() - 1) / page_size() * page_size(); }

uint32_t thread_id() { return current_thread_id_cached(); }

bool ascii_equal_ignoring_case(char16_t a, char16_t b)
{
    auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    return fold(a) == fold(b);
}

bool starts_with_ignoring_case(std::u16string_view text, std::u16string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (!ascii_equal_ignoring_case(text[i], prefix[i])) return false;
    return true;
}

// ---- names ---------------------------------------------------------------

struct object_name {
    bool global = false;
    std::u16string rest;   // the name without its prefix; empty for an unnamed object
};

bool parse_name(std::u16string_view kernel_name, object_name& out)
{
    out = object_name{};
    if (kernel_name.empty()) return true;
    std::u16string_view rest = kernel_name;
    if (starts_with_ignoring_case(rest, u"Global\\")) {
        out.global = true;
        rest.remove_prefix(7);
    } else if (starts_with_ignoring_case(rest, u"Local\\")) {
        rest.remove_prefix(6);
    }
    if (rest.empty() || rest.find(u'\0') != std::u16string_view::npos) {
        set_last_error(ERROR_INVALID_NAME);
        return false;
    }
    if (rest.size() > max_name_length) {
        set_last_error(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // Windows has no object folders below the two namespaces.
    if (rest.find(u'\\') != std::u16string_view::npos) {
        set_last_error(ERROR_PATH_NOT_FOUND);
        return false;
    }
    out.rest.assign(rest);
    return true;
}

// The file of a named object: letters folded, anything but [a-z0-9{}_-]
// escaped as %XXXX, a hash for names that would make a long file name (the
// full name in the header tells such names apart).
std::string file_name_of(const object_name& name)
{
    std::string file = name.global ? "wq.G." : "wq.L." + std::to_string(::geteuid()) + ".";
    static const char hex[] = "0123456789abcdef";
    std::string encoded;
    uint64_t hash = 0xcbf29ce484222325ull;
    for (char16_t c : name.rest) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        hash = (hash ^ c) * 0x100000001b3ull;
        if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'{' || c == u'}' || c == u'_' ||
            c == u'-') {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            for (int shift = 12; shift >= 0; shift -= 4) encoded.push_back(hex[(c >> shift) & 15]);
        }
    }
    if (encoded.size() > 180) {
        encoded = "h";
        for (int shift = 60; shift >= 0; shift -= 4) encoded.push_back(hex[(hash >> shift) & 15]);
    }
    return file + encoded;
}

// ---- descriptors ---------------------------------------------------------

void close_fd(int fd)
{
    if (fd >= 0) ::close(fd);   // never retried: the descriptor is gone either way
}

int flock_retrying(int fd, int operation)
{
    int result;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

}  // namespace

// ---- segments: one mapping of an object file per process -------------------

struct segment {
    int dir_fd = -1;   // the named-object folder; -1 for an unnamed object
    std::string file_name;
    int fd = -1;
    uint64_t device = 0;
    uint64_t inode = 0;
    unsigned char* base = nullptr;
    size_t mapped = 0;
    uint16_t kind = 0;
    uint32_t flags = 0;
    uint32_t payload_size = 0;
    // A mutex's recursion count, touched only by its owning thread. It lives
    // here, not in the shared page, because other accounts may write a global
    // object's file and must not change how many releases free the mutex.
    std::atomic<uint32_t> recursion{0};
    // An automatic event's slot locks (see events below): how many of this
    // process's threads hold each, since the threads share one descriptor and
    // so one lock per slot.
    std::mutex slot_lock_guard;
    std::array<uint16_t, 128> slot_lock_holders{};   // guarded by slot_lock_guard

    segment() = default;
    segment(const segment&) = delete;
    segment& operator=(const segment&) = delete;
    ~segment();

    uint32_t* state_word() { return reinterpret_cast<uint32_t*>(base + state_offset); }
    uint32_t* mutex_word() { return reinterpret_cast<uint32_t*>(base + page_size() - mutex_word_back); }
    unsigned char* private_page() { return base + page_size(); }
};

namespace {

// The segments this process has open, by file identity, so that every handle
// of one object shares one mapping (a mutex's robust node must be unique).
// The lock also orders this process's opens against its last closes.
struct segment_registry {
    std::recursive_mutex lock;
    std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<segment>> open;   // guarded by lock
};

void remove_names_at_exit();

segment_registry& registry()
{
    static segment_registry* instance = [] {
        auto* made = new segment_registry;   // used by thread-exit and static destructors
        std::atexit(remove_names_at_exit);
        return made;
    }();
    return *instance;
}

// Handles still open when the process ends normally are closed by the
// system on Windows, and their objects go with the last one. Here the names
// of objects no other process holds are removed (the mappings stay: other
// threads may still be using them while the process ends).
void remove_names_at_exit()
{
    segment_registry& r = registry();
    std::unique_lock<std::recursive_mutex> guard(r.lock, std::try_to_lock);
    if (!guard.owns_lock()) return;   // another thread is opening or closing: leave the names
    for (auto& entry : r.open) {
        std::shared_ptr<segment> s = entry.second.lock();
        if (!s || s->dir_fd < 0 || ::flock(s->fd, LOCK_EX | LOCK_NB) != 0) continue;
        struct stat st {};
        if (::fstatat(s->dir_fd, s->file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            static_cast<uint64_t>(st.st_dev) == s->device && static_cast<uint64_t>(st.st_ino) == s->inode)
            ::unlinkat(s->dir_fd, s->file_name.c_str(), 0);
    }
}

void destroy_segment(segment* s)
{
    if (s->dir_fd >= 0) {
        segment_registry& r = registry();
        std::lock_guard<std::recursive_mutex> guard(r.lock);
        auto found = r.open.find({s->device, s->inode});
        if (found != r.open.end() && found->second.expired()) r.open.erase(found);
        // The last holder anywhere removes the name, unless it now names another file.
        if (::flock(s->fd, LOCK_EX | LOCK_NB) == 0) {
            struct stat st {};
            if (::fstatat(s->dir_fd, s->file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                static_cast<uint64_t>(st.st_dev) == s->device && static_cast<uint64_t>(st.st_ino) == s->inode)
                ::unlinkat(s->dir_fd, s->file_name.c_str(), 0);
        }
        delete s;
        return;
    }
    delete s;
}

}  // namespace

segment::~segment()
{
    if (base) ::munmap(base, mapped);
    close_fd(fd);
    close_fd(dir_fd);
}

namespace {

// Maps the header page (and for a mutex the private page after it).
bool map_segment(segment& s)
{
    size_t page = page_size();
    if (s.kind == kind_mutex) {
        void* reserved = ::mmap(nullptr, 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (reserved == MAP_FAILED) return set_last_error_from_errno(errno), false;
        auto* base = static_cast<unsigned char*>(reserved);
        if (::mmap(base, page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, s.fd, 0) == MAP_FAILED ||
            ::mmap(base + page, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
                MAP_FAILED) {
            set_last_error_from_errno(errno);
            ::munmap(base, 2 * page);
            return false;
        }
        s.base = base;
        s.mapped = 2 * page;
        return true;
    }
    void* shared = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd, 0);
    if (shared == MAP_FAILED) return set_last_error_from_errno(errno), false;
    s.base = static_cast<unsigned char*>(shared);
    s.mapped = page;
    return true;
}

size_t file_size_of(uint16_t kind, uint32_t payload_size)
{
    return kind == kind_section ? page_size() + round_to_pages(payload_size) : page_size();
}

void write_header(segment& s, const object_name& name)
{
    object_header header{};
    header.magic = object_magic;
    header.version = object_version;
    header.kind = s.kind;
    header.page_size = static_cast<uint32_t>(page_size());
    header.flags = s.flags;
    header.payload_size = s.payload_size;
    header.name_length = static_cast<uint32_t>(name.rest.size());
    std::memcpy(header.name, name.rest.data(), name.rest.size() * sizeof(char16_t));
    std::memcpy(s.base, &header, sizeof header);
}

// Checks an existing object's header, read once into a private copy, and
// takes its flags and sizes from that copy.
bool adopt_header(segment& s, const object_name& name, uint16_t kind, uint64_t file_size)
{
    object_header header;
    std::memcpy(&header, s.base, sizeof header);
    if (header.magic != object_magic || header.version != object_version ||
        header.page_size != page_size() || header.name_length != name.rest.size()) {
        set_last_error(ERROR_INVALID_DATA);
        return false;
    }
    for (size_t i = 0; i < name.rest.size(); ++i)
        if (!ascii_equal_ignoring_case(header.name[i], name.rest[i])) {
            set_last_error(ERROR_INVALID_HANDLE);   // another name that hashes alike
            return false;
        }
    if (header.kind != kind) {
        set_last_error(ERROR_INVALID_HANDLE);   // the name belongs to another kind of object
        return false;
    }
    uint32_t known_flags = kind == kind_event ? flag_manual_reset : 0;
    if ((header.flags & ~known_flags) != 0 ||
        (kind == kind_section ? header.payload_size == 0 || header.payload_size > max_section_size
                              : header.payload_size != 0) ||
        file_size != file_size_of(kind, header.payload_size)) {
        set_last_error(ERROR_INVALID_DATA);
        return false;
    }
    s.flags = header.flags;
    s.payload_size = header.payload_size;
    return true;
}

// The named-object folder, opened for the *at calls.
int open_objects_folder()
{
    std::string folder = objects_folder();
    if (!sandbox_root().empty()) ensure_private_folder(folder);
    int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) set_last_error_from_errno(errno);
    return fd;
}

// What a new object's creator puts into it before anyone can see it, and
// takes back when another process won the race for the name.
struct object_init {
    uint16_t kind = 0;
    uint32_t flags = 0;
    uint32_t payload_size = 0;
    void (*initialise)(segment&, const void* context) = nullptr;
    void (*withdraw)(segment&) = nullptr;
    const void* context = nullptr;
};

// Makes a complete new object file and links it under the name; false with
// *lost set when another process linked one first.
std::shared_ptr<segment> create_file(int dir_fd, const std::string& file_name, const object_name& name,
                                     const object_init& init, bool& lost)
{
    lost = false;
    unsigned mode = name.global ? 0666 : 0600;
    std::string temporary;
    int fd = ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        static std::atomic<unsigned> counter{0};
        temporary = file_name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++counter);
        fd = ::openat(dir_fd, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    if (fd < 0) {
        set_last_error_from_errno(errno);
        return nullptr;
    }
    std::shared_ptr<segment> s(new segment, destroy_segment);
    s->fd = fd;
    s->kind = init.kind;
    s->flags = init.flags;
    s->payload_size = init.payload_size;
    auto give_up = [&](int err) {
        if (!temporary.empty()) ::unlinkat(dir_fd, temporary.c_str(), 0);
        set_last_error_from_errno(err);
        return nullptr;
    };
    struct stat st {};
    if (::fchmod(fd, mode) != 0 || ::ftruncate(fd, static_cast<off_t>(file_size_of(init.kind, init.payload_size))) != 0 ||
        flock_retrying(fd, LOCK_SH) != 0 || ::fstat(fd, &st) != 0)
        return give_up(errno);
    if (!map_segment(*s)) return give_up(errno ? errno : ENOMEM);
    s->device = static_cast<uint64_t>(st.st_dev);
    s->inode = static_cast<uint64_t>(st.st_ino);
    write_header(*s, name);
    if (init.initialise) init.initialise(*s, init.context);

    int linked;
    if (temporary.empty()) {
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        linked = ::linkat(AT_FDCWD, self.c_str(), dir_fd, file_name.c_str(), AT_SYMLINK_FOLLOW);
    } else {
        linked = ::linkat(dir_fd, temporary.c_str(), dir_fd, file_name.c_str(), 0);
        int saved = errno;
        ::unlinkat(dir_fd, temporary.c_str(), 0);
        errno = saved;
    }
    if (linked != 0) {
        int err = errno;
        if (init.withdraw) init.withdraw(*s);
        if (err == EEXIST) {
            lost = true;
            return nullptr;
        }
        set_last_error_from_errno(err);
        return nullptr;
    }
    s->dir_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (s->dir_fd < 0) {
        // Without the folder the name could not be removed at the end: take it back now.
        ::unlinkat(dir_fd, file_name.c_str(), 0);
        if (init.withdraw) init.withdraw(*s);
        set_last_error_from_errno(errno);
        return nullptr;
    }
    s->file_name = file_name;
    return s;
}

// Opens the object file that the name holds now: the segment, null with the
// last error set, or null with *missing set when there is none (or the one
// there was on its way out).
std::shared_ptr<segment> open_file(int dir_fd, const std::string& file_name, const object_name& name,
                                   uint16_t kind, bool& missing, bool& retry)
{
    missing = false;
    retry = false;
    int fd;
    do {
        fd = ::openat(dir_fd, file_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT) {
            missing = true;
        } else {
            set_last_error(errno == ELOOP ? ERROR_ACCESS_DENIED : error_from_errno(errno));
        }
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (!name.global && (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0))) {
        close_fd(fd);
        set_last_error(ERROR_ACCESS_DENIED);
        return nullptr;
    }

    segment_registry& r = registry();
    auto known = r.open.find({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
    if (known != r.open.end()) {
        if (std::shared_ptr<segment> s = known->second.lock()) {
            close_fd(fd);
            if (s->kind != kind) {
                set_last_error(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            return s;
        }
    }

    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // No process holds it: its holders died without closing. Replace it,
        // unless it belongs to another account (then it is used as it is).
        struct stat now {};
        if (::fstatat(dir_fd, file_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino &&
            now.st_dev == st.st_dev && ::unlinkat(dir_fd, file_name.c_str(), 0) == 0) {
            close_fd(fd);
            retry = true;
            return nullptr;
        }
    }
    if (flock_retrying(fd, LOCK_SH) != 0 || ::fstat(fd, &st) != 0) {
        set_last_error_from_errno(errno);
        close_fd(fd);
        return nullptr;
    }
    if (st.st_nlink == 0) {   // its last holder removed it meanwhile
        close_fd(fd);
        retry = true;
        return nullptr;
    }
    std::shared_ptr<segment> s(new segment, destroy_segment);
    s->fd = fd;
    s->kind = kind;
    s->device = static_cast<uint64_t>(st.st_dev);
    s->inode = static_cast<uint64_t>(st.st_ino);
    if (static_cast<uint64_t>(st.st_size) < page_size()) {
        set_last_error(ERROR_INVALID_DATA);
        return nullptr;
    }
    if (!map_segment(*s) || !adopt_header(*s, name, kind, static_cast<uint64_t>(st.st_size))) return nullptr;
    s->dir_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (s->dir_fd < 0) {
        set_last_error_from_errno(errno);
        return nullptr;
    }
    s->file_name = file_name;
    return s;
}

// Opens or creates an object; existed tells which.
std::shared_ptr<segment> open_or_create(const object_name& name, const object_init& init, bool& existed)
{
    existed = false;
    if (name.rest.empty()) {
        // Unnamed: a memory file of our own that nobody else can name.
        int fd = static_cast<int>(::syscall(SYS_memfd_create, "wq-object", MFD_CLOEXEC));
        if (fd < 0) return set_last_error_from_errno(errno), nullptr;
        std::shared_ptr<segment> s(new segment, destroy_segment);
        s->fd = fd;
        s->kind = init.kind;
        s->flags = init.flags;
        s->payload_size = init.payload_size;
        if (::ftruncate(fd, static_cast<off_t>(file_size_of(init.kind, init.payload_size))) != 0)
            return set_last_error_from_errno(errno), nullptr;
        if (!map_segment(*s)) return nullptr;
        write_header(*s, name);
        if (init.initialise) init.initialise(*s, init.context);
        return s;
    }

    int dir_fd = open_objects_folder();
    if (dir_fd < 0) return nullptr;
    std::string file_name = file_name_of(name);
    segment_registry& r = registry();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    std::shared_ptr<segment> result;
    // Each round either finds the object, makes it, or sees another process
    // make or remove it; a few rounds settle any race.
    for (int round = 0; round < 64 && !result; ++round) {
        bool missing = false;
        bool retry = false;
        result = open_file(dir_fd, file_name, name, init.kind, missing, retry);
        if (result) {
            existed = true;
            break;
        }
        if (retry) continue;
        if (!missing) break;
        bool lost = false;
        result = create_file(dir_fd, file_name, name, init, lost);
        if (!result && !lost) break;
    }
    if (result) {
        r.open[{result->device, result->inode}] = result;
    } else if (get_last_error() == ERROR_SUCCESS) {
        set_last_error(ERROR_ACCESS_DENIED);
    }
    close_fd(dir_fd);
    return result;
}

// ---- mutexes ---------------------------------------------------------------

// The kernel's robust-list head (struct robust_list_head) and a list node
// laid out as the C library's (prev, next), so that both can link into the
// one list the kernel walks when a thread ends.
struct robust_head {
    void* next;
    long futex_offset;
    void* pending;
};
struct robust_node {
    void* prev;
    void* next;
};

robust_head* thread_robust_head()
{
    thread_local robust_head* head = nullptr;
    thread_local robust_head own{};
    if (!head) {
        robust_head* registered = nullptr;
        size_t length = 0;
        if (::syscall(SYS_get_robust_list, 0, &registered, &length) == 0 && registered &&
            length == sizeof(robust_head)) {
            head = registered;
        } else {
            own.next = &own;
            own.futex_offset = -32;   // what the C library uses, so nodes land alike
            own.pending = nullptr;
            if (::syscall(SYS_set_robust_list, &own, sizeof own) == 0) head = &own;
        }
    }
    return head;
}

// The node for a mutex word: where the calling thread's list expects it.
// Null when that falls outside the private page (an unexpected list layout:
// the mutex then works without death tracking).
robust_node* node_for(segment& s, robust_head* head)
{
    if (!head) return nullptr;
    auto word = reinterpret_cast<uintptr_t>(s.mutex_word());
    uintptr_t next_slot = word - static_cast<uintptr_t>(head->futex_offset);
    uintptr_t node = next_slot - offsetof(robust_node, next);
    auto first = reinterpret_cast<uintptr_t>(s.private_page());
    if (node < first || node + sizeof(robust_node) > first + page_size() || node % alignof(robust_node) != 0)
        return nullptr;
    return reinterpret_cast<robust_node*>(node);
}

robust_node* container_of_slot(void* slot)
{
    return reinterpret_cast<robust_node*>((reinterpret_cast<uintptr_t>(slot) & ~uintptr_t{1}) -
                                          offsetof(robust_node, next));
}

void enqueue(robust_head* head, robust_node* node)
{
    void* first = head->next;
    node->next = first;
    node->prev = head;
    // The head's own back link is not ours to write; nobody reads it.
    if ((reinterpret_cast<uintptr_t>(first) & ~uintptr_t{1}) != reinterpret_cast<uintptr_t>(head))
        container_of_slot(first)->prev = &node->next;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    head->next = &node->next;
}

void dequeue(robust_head* head, robust_node* node)
{
    void* next = node->next;
    void* prev = node->prev;
    if ((reinterpret_cast<uintptr_t>(next) & ~uintptr_t{1}) != reinterpret_cast<uintptr_t>(head))
        container_of_slot(next)->prev = prev;
    *reinterpret_cast<void**>(reinterpret_cast<uintptr_t>(prev) & ~uintptr_t{1}) = next;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    node->prev = nullptr;
    node->next = nullptr;
}

void set_pending(robust_head* head, robust_node* node)
{
    if (head) head->pending = node ? static_cast<void*>(&node->next) : nullptr;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void abandon_if_owned(segment& s, uint32_t tid);

// The mutexes the calling thread owns. A thread that ends owning some
// abandons them here (the kernel does it for a process that dies); holding
// the segments also keeps their nodes mapped while they are linked.
struct owned_mutexes {
    std::vector<std::shared_ptr<segment>> held;
    ~owned_mutexes()
    {
        uint32_t tid = thread_id();
        for (auto& s : held) abandon_if_owned(*s, tid);
    }
};

owned_mutexes& owned()
{
    thread_local owned_mutexes list;
    return list;
}

void forget_owned(segment* s)
{
    auto& held = owned().held;
    for (auto it = held.begin(); it != held.end(); ++it)
        if (it->get() == s) {
            held.erase(it);
            return;
        }
}

// Links a freshly taken mutex into the thread's robust list and the owned list.
void record_ownership(const std::shared_ptr<segment>& s, robust_head* head, robust_node* node)
{
    s->recursion.store(1, std::memory_order_relaxed);
    if (node) enqueue(head, node);
    set_pending(head, nullptr);
    owned().held.push_back(s);
}

void abandon_if_owned(segment& s, uint32_t tid)
{
    auto word = word_ref(s.mutex_word());
    uint32_t value = word.load(std::memory_order_relaxed);
    if ((value & FUTEX_TID_MASK) != tid) return;
    robust_head* head = thread_robust_head();
    robust_node* node = node_for(s, head);
    set_pending(head, node);
    if (node) dequeue(head, node);
    s.recursion.store(0, std::memory_order_relaxed);
    annotate_release(s.mutex_word());
    while (!word.compare_exchange_weak(value, (value & FUTEX_WAITERS) | FUTEX_OWNER_DIED, std::memory_order_release,
                                       std::memory_order_relaxed)) {
    }
    if (value & FUTEX_WAITERS) futex_wake(s.mutex_word(), 1);
    set_pending(head, nullptr);
}

class mutex_object final : public kernel_object {
 public:
    explicit mutex_object(std::shared_ptr<segment> s) : segment_(std::move(s)) {}

    take_result try_take(bool) override { return take(false); }

    void arm(wait_entry& entry) override
    {
        entry.word = segment_->mutex_word();
        entry.slot = 0;
    }

    take_result take_armed(wait_entry& entry) override
    {
        for (;;) {
            take_result result = take(entry.slot != 0);
            if (result != take_result::busy) return result;
            if (mark_waiting(entry.expected)) {
                entry.slot = 1;   // the waiters bit is ours to keep
                return take_result::busy;
            }
        }
    }

    void disarm(wait_entry& entry) override
    {
        // The wake-up of a release may have come to us: pass it on.
        if (entry.slot == 0) return;
        uint32_t value = word_ref(segment_->mutex_word()).load(std::memory_order_relaxed);
        if ((value & FUTEX_TID_MASK) == 0 && (value & FUTEX_WAITERS)) futex_wake(segment_->mutex_word(), 1);
    }

    // Takes the mutex when it is free (or owned by the caller); after_sleep
    // keeps the waiters bit, as other threads may sleep on it still.
    take_result take(bool after_sleep)
    {
        auto word = word_ref(segment_->mutex_word());
        uint32_t tid = thread_id();
        uint32_t value = word.load(std::memory_order_acquire);
        for (;;) {
            uint32_t owner = value & FUTEX_TID_MASK;
            if (owner == tid) {
                auto& count = segment_->recursion;
                uint32_t held = count.load(std::memory_order_relaxed);
                if (held >= 0x7FFFFFFFu) return take_result::busy;   // the recursion limit
                count.store(held + 1, std::memory_order_relaxed);
                return take_result::taken;
            }
            if (owner != 0) return take_result::busy;
            robust_head* head = thread_robust_head();
            robust_node* node = node_for(*segment_, head);
            set_pending(head, node);
            // A thread that slept keeps the waiters bit: others may sleep still.
            uint32_t desired = tid | (after_sleep ? FUTEX_WAITERS : (value & FUTEX_WAITERS));
            if (word.compare_exchange_weak(value, desired, std::memory_order_acquire, std::memory_order_relaxed)) {
                record_ownership(segment_, head, node);
                annotate_acquire(segment_->mutex_word());
                return (value & FUTEX_OWNER_DIED) ? take_result::abandoned : take_result::taken;
            }
            set_pending(head, nullptr);
        }
    }

    // Sets the waiters bit of a mutex another thread owns and gives the
    // value to sleep on; false when it was freed meanwhile. At the recursion
    // limit the owner itself sleeps until the wait times out.
    bool mark_waiting(uint32_t& expected)
    {
        auto word = word_ref(segment_->mutex_word());
        uint32_t value = word.load(std::memory_order_relaxed);
        uint32_t owner = value & FUTEX_TID_MASK;
        if (owner == 0) return false;
        if (owner == thread_id()) {
            expected = value;
            return true;
        }
        if (!(value & FUTEX_WAITERS) &&
            !word.compare_exchange_strong(value, value | FUTEX_WAITERS, std::memory_order_relaxed))
            return false;
        expected = value | FUTEX_WAITERS;
        return true;
    }

    bool release()
    {
        auto word = word_ref(segment_->mutex_word());
        uint32_t value = word.load(std::memory_order_relaxed);
        if ((value & FUTEX_TID_MASK) != thread_id()) {
            set_last_error(ERROR_NOT_OWNER);
            return false;
        }
        auto& count = segment_->recursion;
        uint32_t held = count.load(std::memory_order_relaxed);
        if (held > 1) {
            count.store(held - 1, std::memory_order_relaxed);
            return true;
        }
        count.store(0, std::memory_order_relaxed);
        robust_head* head = thread_robust_head();
        robust_node* node = node_for(*segment_, head);
        set_pending(head, node);
        if (node) dequeue(head, node);
        annotate_release(segment_->mutex_word());
        uint32_t previous = word.exchange(0, std::memory_order_release);
        // The entry stays pending until the sleeper is woken: should the
        // process die in between, the kernel sees a free word under a
        // pending entry and wakes one sleeper itself.
        if (previous & FUTEX_WAITERS) futex_wake(segment_->mutex_word(), 1);
        set_pending(head, nullptr);
        forget_owned(segment_.get());
        return true;
    }

 private:
    std::shared_ptr<segment> segment_;
};

void initialise_owned_mutex(segment& s, const void*)
{
    robust_head* head = thread_robust_head();
    robust_node* node = node_for(s, head);
    word_ref(s.mutex_word()).store(thread_id(), std::memory_order_relaxed);
    s.recursion.store(1, std::memory_order_relaxed);
    if (node) enqueue(head, node);
    annotate_acquire(s.mutex_word());
}

void withdraw_owned_mutex(segment& s)
{
    robust_head* head = thread_robust_head();
    robust_node* node = node_for(s, head);
    if (node) dequeue(head, node);
    word_ref(s.mutex_word()).store(0, std::memory_order_relaxed);
}

// ---- events ------------------------------------------------------------------

// An event's state after the header. A manual event's word is its generation
// times two plus the signalled bit: every set moves the generation, so each
// thread that was waiting at a set is released even when a reset follows at
// once. An automatic event's word is 1 while signalled; its waiters queue in
// slots, oldest ticket first, and a set hands its signal to the oldest live
// waiter (the slot word turns to granted and wakes that one thread), or
// leaves the event signalled when none waits. A waiter of a named event holds
// a lock on one byte of the file for its slot while it queues, which the
// system drops when its process dies, so a set never hands its signal to a
// waiter that is gone. Waiters that find every slot taken wait beside the
// queue: one word counts them and the sets handed to them (any of them takes
// one), so that sets coming faster than they wake are not lost.
constexpr uint32_t slot_claimed = 1u << 29;
constexpr uint32_t slot_waiting = 1u << 30;
constexpr uint32_t slot_granted = 1u << 31;
constexpr uint32_t slot_tid_mask = slot_claimed - 1;
constexpr size_t queue_slots = 128;
static_assert(queue_slots == std::tuple_size_v<decltype(segment::slot_lock_holders)>);
constexpr off_t slot_lock_base = off_t{1} << 20;
constexpr uint32_t unqueued_one = 1;
constexpr uint32_t unqueued_grant = 1u << 16;
constexpr uint32_t unqueued_most = 0xFFFF;

uint32_t unqueued_waiting(uint32_t value) { return value & 0xFFFF; }
uint32_t unqueued_granted(uint32_t value) { return value >> 16; }

struct queue_slot {
    uint32_t word;     // 0 free, else claimed, waiting or granted with the waiter's thread id
    uint32_t pid;      // the waiter's process
    uint32_t ticket;   // its place in the queue
    uint32_t reserved;
};

struct event_state {
    uint32_t word;
    uint32_t next_ticket;
    uint32_t unqueued;   // waiters beside the queue (low half) and sets handed to them (high half)
    uint32_t reserved;
    queue_slot slots[queue_slots];
};
static_assert(state_offset + sizeof(event_state) <= 4096);

uint32_t process_id()
{
    return static_cast<uint32_t>(::getpid());
}

// Whether another process's waiter still holds the lock of its slot.
bool slot_lock_held_elsewhere(int fd, size_t index)
{
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = slot_lock_base + static_cast<off_t>(index);
    probe.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return true;   // cannot tell: take it as alive
    return probe.l_type != F_UNLCK;
}

bool set_slot_lock(int fd, size_t index, short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = slot_lock_base + static_cast<off_t>(index);
    lock.l_len = 1;
    int result;
    do {
        result = ::fcntl(fd, F_OFD_SETLK, &lock);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

class event_object final : public kernel_object {
 public:
    explicit event_object(std::shared_ptr<segment> s)
        : segment_(std::move(s)), manual_((segment_->flags & flag_manual_reset) != 0)
    {
    }

    take_result try_take(bool) override
    {
        auto word = word_ref(&state().word);
        // Ordered after the caller's queueing, against a set's look at the queue.
        uint32_t value = word.load(std::memory_order_seq_cst);
        if (manual_) {
            if ((value & 1) == 0) return take_result::busy;
        } else {
            do {
                if (value != 1) return take_result::busy;
            } while (!word.compare_exchange_weak(value, 0, std::memory_order_acq_rel, std::memory_order_acquire));
        }
        annotate_acquire(segment_->state_word());
        return take_result::taken;
    }

    void arm(wait_entry& entry) override
    {
        if (manual_) {
            entry.word = &state().word;
            entry.expected = word_ref(entry.word).load(std::memory_order_acquire);
            return;
        }
        queue(entry);
    }

    take_result take_armed(wait_entry& entry) override
    {
        if (manual_) {
            uint32_t value = word_ref(entry.word).load(std::memory_order_acquire);
            if ((value & 1) == 0 && value == entry.expected) return take_result::busy;
            annotate_acquire(segment_->state_word());
            return take_result::taken;
        }
        for (;;) {
            if (entry.slot == 0) {
                // Beside the queue: a set handed to the waiters here, else
                // the signal a set left.
                auto word = word_ref(&state().unqueued);
                uint32_t value = word.load(std::memory_order_seq_cst);
                while (unqueued_granted(value) > 0 && unqueued_waiting(value) > 0) {
                    if (word.compare_exchange_weak(value, value - unqueued_grant - unqueued_one,
                                                   std::memory_order_seq_cst)) {
                        annotate_acquire(segment_->state_word());
                        return take_result::taken;
                    }
                }
                if (try_take(false) == take_result::taken) {
                    leave_unqueued();
                    return take_result::taken;
                }
                entry.word = &state().unqueued;
                entry.expected = value;
                return take_result::busy;
            }
            size_t index = entry.slot - 1;
            uint32_t value = word_ref(&state().slots[index].word).load(std::memory_order_acquire);
            uint32_t tid = thread_id();
            if (value == (slot_granted | tid)) {
                free_slot(entry);
                annotate_acquire(segment_->state_word());
                return take_result::taken;
            }
            if (value != (slot_waiting | tid)) {
                // Someone took the slot from us (its word was changed from
                // outside): queue again rather than sleep on it for ever.
                unlock_slot(index);
                entry.slot = 0;
                queue(entry);
                continue;
            }
            // A set that saw no waiter left the event signalled: take that.
            if (try_take(false) == take_result::taken) {
                disarm(entry);
                return take_result::taken;
            }
            entry.expected = value;
            return take_result::busy;
        }
    }

    void disarm(wait_entry& entry) override
    {
        if (manual_) return;
        if (entry.slot == 0) {
            leave_unqueued();
            return;
        }
        size_t index = entry.slot - 1;
        auto word = word_ref(&state().slots[index].word);
        uint32_t tid = thread_id();
        uint32_t waiting = slot_waiting | tid;
        bool granted = false;
        if (!word.compare_exchange_strong(waiting, 0, std::memory_order_acq_rel))
            granted = waiting == (slot_granted | tid);
        if (granted) word.store(0, std::memory_order_release);
        unlock_slot(index);
        entry.slot = 0;
        // The signal handed to us while we were leaving goes to the next waiter.
        if (granted) set();
    }

    void set()
    {
        annotate_release(segment_->state_word());
        if (manual_) {
            auto word = word_ref(&state().word);
            uint32_t value = word.load(std::memory_order_relaxed);
            do {
                if (value & 1) return;   // signalled already: nobody waits
            } while (!word.compare_exchange_weak(value, (value + 2) | 1, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed));
            futex_wake(&state().word, INT_MAX);
            return;
        }
        auto word = word_ref(&state().word);
        for (;;) {
            if (grant_oldest() || grant_unqueued()) return;
            word.store(1, std::memory_order_seq_cst);
            // A waiter that queued, or came beside the queue, while we looked
            // may have missed the signal: take it back and hand it over,
            // unless someone took it.
            if (!any_waiting() && !unqueued_without_grant()) return;
            uint32_t signalled = 1;
            if (!word.compare_exchange_strong(signalled, 0, std::memory_order_seq_cst)) return;
        }
    }

    void reset()
    {
        auto word = word_ref(&state().word);
        if (manual_) {
            word.fetch_and(~1u, std::memory_order_relaxed);
        } else {
            word.store(0, std::memory_order_relaxed);
        }
    }

 private:
    event_state& state() { return *reinterpret_cast<event_state*>(segment_->state_word()); }
    bool named() const { return segment_->dir_fd >= 0; }

    // The lock of a slot this process's thread takes or leaves; false when
    // it cannot be taken.
    bool lock_slot(size_t index)
    {
        if (!named()) return true;
        std::lock_guard<std::mutex> guard(segment_->slot_lock_guard);
        uint16_t& holders = segment_->slot_lock_holders[index];
        if (holders == 0 && !set_slot_lock(segment_->fd, index, F_RDLCK)) return false;
        ++holders;
        return true;
    }

    void unlock_slot(size_t index)
    {
        if (!named()) return;
        std::lock_guard<std::mutex> guard(segment_->slot_lock_guard);
        uint16_t& holders = segment_->slot_lock_holders[index];
        if (holders > 0 && --holders == 0) set_slot_lock(segment_->fd, index, F_UNLCK);
    }

    void free_slot(wait_entry& entry)
    {
        size_t index = entry.slot - 1;
        word_ref(&state().slots[index].word).store(0, std::memory_order_release);
        unlock_slot(index);
        entry.slot = 0;
    }

    // Queues the calling thread in a free slot (reclaiming those of waiters
    // that are gone when none is free); without one it waits unqueued.
    void queue(wait_entry& entry)
    {
        uint32_t tid = thread_id();
        for (int round = 0; round < 2; ++round) {
            for (size_t i = 0; i < queue_slots; ++i) {
                queue_slot& slot = state().slots[i];
                auto word = word_ref(&slot.word);
                uint32_t free_word = 0;
                if (word.load(std::memory_order_relaxed) != 0 ||
                    !word.compare_exchange_strong(free_word, slot_claimed | tid, std::memory_order_acq_rel))
                    continue;
                if (!lock_slot(i)) {
                    word.store(0, std::memory_order_release);
                    continue;
                }
                word_ref(&slot.pid).store(process_id(), std::memory_order_relaxed);
                word_ref(&slot.ticket)
                    .store(word_ref(&state().next_ticket).fetch_add(1, std::memory_order_relaxed),
                           std::memory_order_relaxed);
                word.store(slot_waiting | tid, std::memory_order_seq_cst);
                entry.slot = static_cast<uint32_t>(i + 1);
                entry.word = &slot.word;
                entry.expected = slot_waiting | tid;
                return;
            }
            if (round == 0 && !reclaim_slots()) break;
        }
        auto word = word_ref(&state().unqueued);
        uint32_t value = word.load(std::memory_order_seq_cst);
        // At the count's limit the waiter looks again until one leaves.
        while (unqueued_waiting(value) >= unqueued_most ||
               !word.compare_exchange_weak(value, value + unqueued_one, std::memory_order_seq_cst)) {
            if (unqueued_waiting(value) >= unqueued_most) {
                std::this_thread::yield();
                value = word.load(std::memory_order_seq_cst);
            }
        }
        entry.slot = 0;
        entry.word = &state().unqueued;
        entry.expected = value + unqueued_one;
    }

    // Whether a queued waiter has gone (its process died): only another
    // process's waiter of a named event can be.
    bool gone(size_t index)
    {
        if (!named()) return false;
        if (word_ref(&state().slots[index].pid).load(std::memory_order_relaxed) == process_id()) return false;
        return !slot_lock_held_elsewhere(segment_->fd, index);
    }

    // Frees the slots of waiters that are gone; true when one was freed.
    bool reclaim_slots()
    {
        bool freed = false;
        for (size_t i = 0; i < queue_slots; ++i) {
            auto word = word_ref(&state().slots[i].word);
            uint32_t value = word.load(std::memory_order_acquire);
            if ((value & (slot_waiting | slot_granted)) == 0 || !gone(i)) continue;
            if (word.compare_exchange_strong(value, 0, std::memory_order_acq_rel)) {
                futex_wake(&state().slots[i].word, 1);   // should it live after all, it queues again
                freed = true;
            }
        }
        return freed;
    }

    // Hands the signal to the waiters beside the queue when one of them has
    // none yet; false otherwise.
    bool grant_unqueued()
    {
        auto word = word_ref(&state().unqueued);
        uint32_t value = word.load(std::memory_order_seq_cst);
        do {
            if (unqueued_granted(value) >= unqueued_waiting(value)) return false;
        } while (!word.compare_exchange_weak(value, value + unqueued_grant, std::memory_order_seq_cst));
        futex_wake(&state().unqueued, 1);
        return true;
    }

    // A waiter beside the queue leaves without a set of its own; when every
    // one left had a set handed to it, one of those was meant for it and
    // goes on to the next waiter. The wake-up of a set may have come to it:
    // while sets wait to be taken, it goes on to another waiter.
    void leave_unqueued()
    {
        auto word = word_ref(&state().unqueued);
        uint32_t value = word.load(std::memory_order_seq_cst);
        bool pass_on = false;
        uint32_t left = 0;
        for (;;) {
            if (unqueued_waiting(value) == 0) return;   // only a foreign write can make it so
            pass_on = unqueued_granted(value) >= unqueued_waiting(value);
            left = value - unqueued_one - (pass_on ? unqueued_grant : 0);
            if (word.compare_exchange_weak(value, left, std::memory_order_seq_cst)) break;
        }
        if (unqueued_granted(left) > 0) futex_wake(&state().unqueued, 1);
        if (pass_on) set();
    }

    bool unqueued_without_grant()
    {
        uint32_t value = word_ref(&state().unqueued).load(std::memory_order_seq_cst);
        return unqueued_waiting(value) > unqueued_granted(value);
    }

    bool any_waiting()
    {
        for (size_t i = 0; i < queue_slots; ++i)
            if (word_ref(&state().slots[i].word).load(std::memory_order_seq_cst) & slot_waiting) return true;
        return false;
    }

    // Hands the signal to the oldest live waiter; false when none waits.
    bool grant_oldest()
    {
        for (;;) {
            size_t best = queue_slots;
            uint32_t best_value = 0;
            uint32_t best_ticket = 0;
            for (size_t i = 0; i < queue_slots; ++i) {
                queue_slot& slot = state().slots[i];
                uint32_t value = word_ref(&slot.word).load(std::memory_order_seq_cst);
                if ((value & slot_waiting) == 0) continue;
                uint32_t ticket = word_ref(&slot.ticket).load(std::memory_order_relaxed);
                if (best == queue_slots || static_cast<int32_t>(ticket - best_ticket) < 0) {
                    best = i;
                    best_value = value;
                    best_ticket = ticket;
                }
            }
            if (best == queue_slots) return false;
            auto word = word_ref(&state().slots[best].word);
            if (gone(best)) {
                uint32_t value = best_value;
                if (word.compare_exchange_strong(value, 0, std::memory_order_acq_rel))
                    futex_wake(&state().slots[best].word, 1);
                continue;
            }
            uint32_t value = best_value;
            uint32_t granted = slot_granted | (best_value & slot_tid_mask);
            if (word.compare_exchange_strong(value, granted, std::memory_order_seq_cst)) {
                futex_wake(&state().slots[best].word, 1);
                return true;
            }
        }
    }

    std::shared_ptr<segment> segment_;
    bool manual_;
};

void initialise_signalled_event(segment& s, const void*) { word_ref(s.state_word()).store(1); }

// ---- sections ------------------------------------------------------------------

class section_object final : public kernel_object {
 public:
    explicit section_object(std::shared_ptr<segment> s) : segment_(std::move(s)) {}
    bool waitable() const override { return false; }
    take_result try_take(bool) override { return take_result::busy; }
    segment& file() { return *segment_; }

 private:
    std::shared_ptr<segment> segment_;
};

struct view_registry {
    std::mutex lock;
    std::map<uintptr_t, size_t> views;   // guarded by lock
};

view_registry& views()
{
    static view_registry* instance = new view_registry;
    return *instance;
}

template <typename T>
T* object_of(HANDLE handle, std::shared_ptr<kernel_object>& keep)
{
    keep = lookup_handle(handle);
    if (!keep) return nullptr;
    T* object = dynamic_cast<T*>(keep.get());
    if (!object) set_last_error(ERROR_INVALID_HANDLE);
    return object;
}

HANDLE finish(std::shared_ptr<kernel_object> object, bool existed)
{
    HANDLE handle = insert_handle(std::move(object));
    if (handle) set_last_error(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

}  // namespace

}  // namespace wq::platform::detail

namespace wq::platform {

using namespace detail;

HANDLE create_mutex(std::u16string_view kernel_name, bool initial_owner)
{
    object_name name;
    if (!parse_name(kernel_name, name)) return nullptr;
    object_init init;
    init.kind = kind_mutex;
    if (initial_owner) {
        init.initialise = initialise_owned_mutex;
        init.withdraw = withdraw_owned_mutex;
    }
    bool existed = false;
    std::shared_ptr<segment> s = open_or_create(name, init, existed);
    if (!s) return nullptr;
    if (initial_owner && !existed) owned().held.push_back(s);
    return finish(std::make_shared<mutex_object>(s), existed);
}

bool release_mutex(HANDLE mutex)
{
    std::shared_ptr<kernel_object> keep;
    auto* object = object_of<mutex_object>(mutex, keep);
    return object && object->release();
}

HANDLE create_event(std::u16string_view kernel_name, bool manual_reset, bool initially_signalled)
{
    object_name name;
    if (!parse_name(kernel_name, name)) return nullptr;
    object_init init;
    init.kind = kind_event;
    init.flags = manual_reset ? flag_manual_reset : 0;
    if (initially_signalled) init.initialise = initialise_signalled_event;
    bool existed = false;
    std::shared_ptr<segment> s = open_or_create(name, init, existed);
    if (!s) return nullptr;
    return finish(std::make_shared<event_object>(s), existed);
}

bool set_event(HANDLE event)
{
    std::shared_ptr<kernel_object> keep;
    auto* object = object_of<event_object>(event, keep);
    if (!object) return false;
    object->set();
    return true;
}

bool reset_event(HANDLE event)
{
    std::shared_ptr<kernel_object> keep;
    auto* object = object_of<event_object>(event, keep);
    if (!object) return false;
    object->reset();
    return true;
}

HANDLE create_file_mapping(std::u16string_view kernel_name, DWORD size)
{
    if (size == 0 || size > max_section_size) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    object_name name;
    if (!parse_name(kernel_name, name)) return nullptr;
    object_init init;
    init.kind = kind_section;
    init.payload_size = size;
    bool existed = false;
    std::shared_ptr<segment> s = open_or_create(name, init, existed);
    if (!s) return nullptr;
    return finish(std::make_shared<section_object>(s), existed);
}

void* map_view_of_file(HANDLE mapping, DWORD* size)
{
    if (size) *size = 0;
    std::shared_ptr<kernel_object> keep;
    auto* object = object_of<section_object>(mapping, keep);
    if (!object) return nullptr;
    segment& s = object->file();
    size_t length = round_to_pages(s.payload_size);
    void* view = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd, static_cast<off_t>(page_size()));
    if (view == MAP_FAILED) {
        set_last_error_from_errno(errno);
        return nullptr;
    }
    view_registry& v = views();
    std::lock_guard<std::mutex> guard(v.lock);
    v.views[reinterpret_cast<uintptr_t>(view)] = length;
    if (size) *size = s.payload_size;
    return view;
}

bool unmap_view_of_file(const void* view)
{
    view_registry& v = views();
    size_t length = 0;
    {
        std::lock_guard<std::mutex> guard(v.lock);
        auto found = v.views.find(reinterpret_cast<uintptr_t>(view));
        if (found == v.views.end()) {
            set_last_error(ERROR_INVALID_PARAMETER);
            return false;
        }
        length = found->second;
        v.views.erase(found);
    }
    ::munmap(const_cast<void*>(view), length);
    return true;
}

}  // namespace wq::platform

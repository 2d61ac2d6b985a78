// Linux side of platform/temp.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/error.h"
#include "platform/sandbox.h"
#include "platform/temp.h"
#include "platform/text.h"

namespace wq::platform {

namespace {

// Finds or makes a temporary folder private to the current user and opens files in it for
// appending. Both public entry points go through open_user_temp_folder, which picks the place,
// opens the parent and then checks the user's folder through its descriptor. Files are opened
// relative to that descriptor, so the folder that was checked is the one used. The helpers report
// through errno, which the public functions turn into the last error.
void close_fd(int fd)
{
    // Linux frees the number even when close reports EINTR, so a second close could hit a
    // descriptor another thread has just opened.
    if (fd >= 0) ::close(fd);   // never retried
}

// Opens (making when missing) the user's folder below parent_fd and checks it.
int open_private_folder(int parent_fd, const std::string& name)
{
    if (::mkdirat(parent_fd, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    // An existing folder is accepted only if this user owns it and neither group nor others may
    // write: 0755 passes, 0775 fails because 0775 & 022 is 020.
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        close_fd(fd);
        // Set after the close, which may change errno, and needed because a successful fstat sets
        // none.
        errno = EACCES;
        return -1;
    }
    return fd;
}

// The folder's parent and the folder's own name below it.
void folder_place(std::string& parent, std::string& name)
{
    std::string uid = std::to_string(::geteuid());
    if (!sandbox_root().empty()) {
        parent = temp_folder();
        ensure_private_folder(parent);
        name = uid;
        return;
    }
    const char* base = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored. Trailing slashes go, so "/var/tmp//" becomes "/var/tmp", but
    // "/" alone stays.
    parent = base && base[0] == '/' ? base : "/tmp";
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    name = "wq-" + uid;
}

int open_user_temp_folder(std::string* host_folder)
{
    std::string parent, name;
    folder_place(parent, name);
    int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0) return -1;
    int fd = open_private_folder(parent_fd, name);
    int saved = errno;
    close_fd(parent_fd);
    errno = saved;
    // A parent of "/" is dropped so that the result is "/wq-1000/" and not "//wq-1000/". It is
    // written only on success.
    if (fd >= 0 && host_folder) *host_folder = (parent == "/" ? "" : parent) + "/" + name + "/";
    return fd;
}

}  // namespace

bool user_temp_folder(std::string& host_folder)
{
    int fd = open_user_temp_folder(&host_folder);
    if (fd < 0) {
        set_last_error(errno == EACCES || errno == ELOOP || errno == ENOTDIR ? ERROR_ACCESS_DENIED
                                                                          : error_from_errno(errno));
        return false;
    }
    close_fd(fd);
    return true;
}

temp_file::~temp_file() { close(); }

temp_file::temp_file(temp_file&& other) noexcept : fd_(other.fd_), created_(other.created_) { other.fd_ = -1; }

temp_file& temp_file::operator=(temp_file&& other) noexcept
{
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        created_ = other.created_;
        other.fd_ = -1;
    }
    return *this;
}

temp_file temp_file::open_for_append(std::u16string_view name)
{
    temp_file f;
    std::string file = to_utf8(name);
    // Only a single name is accepted, so the file cannot land outside the folder. An embedded zero
    // would cut the name short in c_str().
    if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos ||
        file.find('\0') != std::string::npos) {
        set_last_error(ERROR_INVALID_NAME);
        return f;
    }
    int folder = open_user_temp_folder(nullptr);
    if (folder < 0) {
        set_last_error(errno == EACCES || errno == ELOOP || errno == ENOTDIR ? ERROR_ACCESS_DENIED
                                                                          : error_from_errno(errno));
        return f;
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO without a reader, and O_DSYNC makes each
    // write wait until its data is stored.
    constexpr int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_DSYNC | O_NOCTTY | O_NONBLOCK;
    bool created = false;
    int fd;
    // The exclusive create comes first because its success is what proves that this call made the
    // file. A link under that name gives EEXIST here and then ELOOP from the second open.
    do {
        fd = ::openat(folder, file.c_str(), flags | O_CREAT | O_EXCL, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        created = true;
    } else if (errno == EEXIST) {
        do {
            fd = ::openat(folder, file.c_str(), flags);
        } while (fd < 0 && errno == EINTR);
    }
    int saved = errno;
    close_fd(folder);
    if (fd < 0) {
        set_last_error(saved == ELOOP ? ERROR_ACCESS_DENIED : error_from_errno(saved));
        return f;
    }
    struct stat st {};
    // A link count other than 1 means the file is also reachable under another name, or has been
    // removed since it was opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        close_fd(fd);
        set_last_error(ERROR_ACCESS_DENIED);
        return f;
    }
    // A file left readable by others is closed to them again.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
        close_fd(fd);
        set_last_error(ERROR_ACCESS_DENIED);
        return f;
    }
    f.fd_ = fd;
    f.created_ = created;
    set_last_error(ERROR_SUCCESS);
    return f;
}

bool temp_file::write(const void* bytes, DWORD count)
{
    if (fd_ < 0) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(bytes);
    DWORD done = 0;
    while (done < count) {
        // A write may take only part: if 60 of 100 bytes go out, the next round sends 40 from p +
        // 60.
        ssize_t n = ::write(fd_, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            set_last_error_from_errno(errno);
            return false;
        }
        done += static_cast<DWORD>(n);
    }
    return true;
}

void temp_file::close()
{
    close_fd(fd_);
    // Makes a second close, such as the destructor's, do nothing.
    fd_ = -1;
}

}  // namespace wq::platform

// Linux side of platform/files.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/linux/host_path.h"

namespace wq::platform {

file::file() = default;

file::~file() { close(); }

file::file(file&& other) noexcept : fd_(other.fd_), created_(other.created_) { other.fd_ = -1; }

file& file::operator=(file&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = other.fd_;
        created_ = other.created_;
        other.fd_ = -1;
    }
    return *this;
}

file file::open(std::u16string_view logical_path, unsigned access, unsigned /*share*/, disposition how,
                bool write_through)
{
    file f;
    std::string host;
    if (!to_host_path(logical_path, host)) return f;  // last error set by the translation

    int flags = O_CLOEXEC | O_NOFOLLOW;
    bool wants_write = (access & (access_write | access_append)) != 0;
    bool wants_read = (access & access_read) != 0;
    flags |= wants_write ? (wants_read ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (access & access_append) flags |= O_APPEND;
    if (write_through) flags |= O_DSYNC;

    bool existed = ::access(host.c_str(), F_OK) == 0;
    switch (how) {
    case disposition::create_new: flags |= O_CREAT | O_EXCL; break;
    case disposition::create_always: flags |= O_CREAT | O_TRUNC; break;
    case disposition::open_existing: break;
    case disposition::open_always: flags |= O_CREAT; break;
    case disposition::truncate_existing: flags |= O_TRUNC; break;
    }
    if ((flags & O_TRUNC) && !wants_write) flags = (flags & ~O_ACCMODE) | O_RDWR;

    int fd;
    do {
        fd = ::open(host.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        set_last_error(errno == EEXIST ? ERROR_FILE_EXISTS : error_from_errno(errno));
        return f;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        set_last_error(ERROR_ACCESS_DENIED);
        return f;
    }
    f.fd_ = fd;
    f.created_ = !existed;
    // CREATE_ALWAYS and OPEN_ALWAYS over an existing file report ERROR_ALREADY_EXISTS.
    set_last_error(existed && (how == disposition::create_always || how == disposition::open_always)
                       ? ERROR_ALREADY_EXISTS
                       : ERROR_SUCCESS);
    return f;
}

bool file::valid() const { return fd_ >= 0; }

bool file::created() const { return created_; }

bool file::read(void* buffer, DWORD count, DWORD* done)
{
    if (done) *done = 0;
    if (fd_ < 0) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    auto* p = static_cast<unsigned char*>(buffer);
    DWORD total = 0;
    while (total < count) {
        ssize_t n = ::read(fd_, p + total, count - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            set_last_error_from_errno(errno);
            if (done) *done = total;
            return false;
        }
        if (n == 0) break;
        total += static_cast<DWORD>(n);
    }
    if (done) *done = total;
    return true;
}

bool file::write(const void* buffer, DWORD count, DWORD* done)
{
    if (done) *done = 0;
    if (fd_ < 0) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(buffer);
    DWORD total = 0;
    while (total < count) {
        ssize_t n = ::write(fd_, p + total, count - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            set_last_error_from_errno(errno);
            if (done) *done = total;
            return false;
        }
        total += static_cast<DWORD>(n);
    }
    if (done) *done = total;
    return true;
}

bool file::size(uint64_t* bytes) const
{
    struct stat st {};
    if (fd_ < 0) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    if (::fstat(fd_, &st) != 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    *bytes = static_cast<uint64_t>(st.st_size);
    return true;
}

bool file::seek_to(uint64_t offset)
{
    if (fd_ < 0) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    return true;
}

bool file::truncate_here()
{
    if (fd_ < 0) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0 || ::ftruncate(fd_, at) != 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    return true;
}

bool file::flush()
{
    if (fd_ < 0) {
        set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    if (::fsync(fd_) != 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    return true;
}

void file::close()
{
    if (fd_ >= 0) {
        ::close(fd_);  // never retried: the descriptor is gone either way
        fd_ = -1;
    }
}

}  // namespace wq::platform

// Linux side of platform/error.h: the thread's last error and the errno map.
// Only platform/linux may include system headers.
#include <cerrno>

#include "platform/error.h"

namespace wq::platform {

namespace {
// One value for each thread, so a failure in one does not overwrite the code another is about to
// read.
thread_local DWORD last_error = 0;
}

DWORD get_last_error() { return last_error; }

void set_last_error(DWORD code) { last_error = code; }

// ENOENT is taken to mean a missing file. Callers for which it means a missing folder, drive or
// share translate it themselves before they come here.
DWORD error_from_errno(int err)
{
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case ETIMEDOUT: return ERROR_WAIT_TIMEOUT;
    case EIO: return ERROR_READ_FAULT;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ENXIO:
    case ENODEV: return ERROR_NOT_READY;
    // An errno without an entry still yields a failure code, not ERROR_SUCCESS.
    default: return ERROR_INVALID_FUNCTION;
    }
}

// Pass errno at once, before another call can change it. The code is also returned, for callers
// that hand it on.
DWORD set_last_error_from_errno(int err)
{
    DWORD code = error_from_errno(err);
    set_last_error(code);
    return code;
}

}  // namespace wq::platform

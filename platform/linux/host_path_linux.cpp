// The logical-to-host path translation. Until the drive table is in place a
// logical path is taken as a host path with backslashes turned into slashes.
#include "platform/error.h"
#include "platform/linux/host_path.h"
#include "platform/text.h"

namespace wq::platform {

bool to_host_path(std::u16string_view logical, std::string& host)
{
    if (logical.empty()) {
        set_last_error(ERROR_PATH_NOT_FOUND);
        return false;
    }
    host = to_utf8(logical);
    for (char& c : host)
        if (c == '\\') c = '/';
    return true;
}

}  // namespace wq::platform

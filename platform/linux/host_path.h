// Private to platform/linux: the one translation from a logical
// (Windows-form) path to a host path.
#pragma once

#include <string>
#include <string_view>

namespace wq::platform {

// False, with the thread's last error set, when the path cannot be mapped.
bool to_host_path(std::u16string_view logical, std::string& host);

}  // namespace wq::platform

// Linux side of platform/sandbox.h.
#include <cstdlib>

#include "platform/sandbox.h"

namespace wq::platform {

std::string sandbox_root()
{
    const char* root = std::getenv(sandbox_variable);
    return root ? std::string(root) : std::string();
}

}  // namespace wq::platform

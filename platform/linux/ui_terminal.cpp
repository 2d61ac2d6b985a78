// The terminal backend.
#include "platform/linux/ui_internal.h"

namespace wq::platform::ui_detail {

std::unique_ptr<backend> make_terminal_backend() { return nullptr; }

}  // namespace wq::platform::ui_detail

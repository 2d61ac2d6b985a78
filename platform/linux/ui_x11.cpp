// The X11 backend.
#include "platform/linux/ui_internal.h"

namespace wq::platform::ui_detail {

std::unique_ptr<backend> make_x11_backend() { return nullptr; }

}  // namespace wq::platform::ui_detail

namespace wq::platform {
bool x11_other_client_can_grab_keyboard() { return false; }
}

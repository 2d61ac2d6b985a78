// WQ_activation_context: activates this library's own manifest for the life
// of the object, through activation context calls looked up at run time in
// "kernel32"; without them nothing is activated.
#pragma once

#include "foundation/wq_string.h"
#include "platform/ui.h"

class WQ_activation_context : public WQ_types {
 public:
    // Manifest resource 1 when use_first_manifest, else 2 (the isolation manifest).
    explicit WQ_activation_context(bool use_first_manifest);
    virtual ~WQ_activation_context();
    WQ_activation_context(const WQ_activation_context&) = delete;
    WQ_activation_context& operator=(const WQ_activation_context&) = delete;

    bool is_active() const { return context_ != nullptr && cookie_ != 0; }

 private:
    using create_fn = HANDLE (*)(const wq::platform::ACTCTXW*);
    using activate_fn = BOOL (*)(HANDLE, wq::platform::ULONG_PTR*);
    using deactivate_fn = BOOL (*)(DWORD, wq::platform::ULONG_PTR);
    using release_fn = void (*)(HANDLE);
    using current_fn = BOOL (*)(HANDLE*);

    wq::platform::ULONG_PTR cookie_ = 0;
    HANDLE context_ = nullptr;
    wq::platform::module_handle kernel32_ = nullptr;
    create_fn create_ = nullptr;
    activate_fn activate_ = nullptr;
    deactivate_fn deactivate_ = nullptr;
    release_fn release_ = nullptr;
    current_fn current_ = nullptr;
};

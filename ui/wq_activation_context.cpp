// WQ_activation_context.
#include "ui/wq_activation_context.h"

#include "foundation/resources.h"
#include "platform/modules.h"

using namespace wq::platform;

// Builds an activation context from a manifest in this library's module and holds it until
// destruction. The constructor stores a context only when the functions it needs were found and
// creation succeeded; otherwise the destructor has nothing to undo. Windows keeps active contexts
// on a per-thread stack, so objects must be created and destroyed on one thread, the last one
// first.
WQ_activation_context::WQ_activation_context(bool use_first_manifest)
{
    kernel32_ = GetModuleHandleA("kernel32");
    if (!kernel32_) return;
    create_ = reinterpret_cast<create_fn>(get_proc_address(kernel32_, "CreateActCtxW"));
    activate_ = reinterpret_cast<activate_fn>(get_proc_address(kernel32_, "ActivateActCtx"));
    deactivate_ = reinterpret_cast<deactivate_fn>(get_proc_address(kernel32_, "DeactivateActCtx"));
    release_ = reinterpret_cast<release_fn>(get_proc_address(kernel32_, "ReleaseActCtx"));
    current_ = reinterpret_cast<current_fn>(get_proc_address(kernel32_, "GetCurrentActCtx"));
    if (!current_ || !create_ || !activate_) return;
    HANDLE current = nullptr;
    current_(&current);
    char16_t file_name[260] = {};
    get_module_file_name(get_library_module(), file_name, 260);
    ACTCTXW request{};
    request.cbSize = sizeof(ACTCTXW);
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID | ACTCTX_FLAG_HMODULE_VALID;
    request.lpSource = file_name;
    // The resource is named by number, so the integer itself travels in the pointer argument.
    request.lpResourceName = reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(use_first_manifest ? 1 : 2));
    request.hModule = get_library_module();
    HANDLE context = create_(&request);
    // CreateActCtxW reports failure as INVALID_HANDLE_VALUE, so a null test alone would store a
    // bad handle.
    if (context && context != INVALID_HANDLE_VALUE) {
        context_ = context;
        if (!activate_(context_, &cookie_)) cookie_ = 0;
    }
}

WQ_activation_context::~WQ_activation_context()
{
    if (!context_) return;
    if (deactivate_) deactivate_(0, cookie_);
    if (release_) release_(context_);
}

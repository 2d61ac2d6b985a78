// The management object itself: construction, QueryInterface, the context
// document, the drive and folder rules and the operations that answer where
// a drive's key store is and of which kind, and the provider-manager update.
#include "management/yl_local_provider_com.h"

#include <memory>
#include <string>

#include "core_client/yl_core_com.h"
#include "foundation/trace.h"
#include "foundation/wq_guid.h"
#include "keystore/key_records.h"
#include "platform/bstr_holder.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "xml/xml.h"

using wq::platform::bstr_holder;

namespace {

// Finds key stores by chaining calls: keystore_drives probes candidate roots through keystore_path
// or keystore_type, and keystore_path asks keystore_folder for the folder before it looks for a
// store file. Out-strings are set to null before other work, so a failed call leaves no stale
// pointer. Several result codes are small positive numbers that SUCCEEDED would accept, so a plain
// success has to be tested as S_OK. The object's own text, context_xml_, is replaced by
// set_context and filled on demand by get_context_xml.
constexpr const char16_t* context_name = u"YL_local_provider_com::get_context_xml";

// Lines written from operations that must not throw are dropped when there
// is no memory to format them.
template <typename Write>
void trace_quietly(Write&& write) noexcept
{
    // Whatever is thrown is swallowed, not just a failed allocation, because an exception leaving
    // a noexcept function ends the process.
    try {
        write();
    } catch (...) {
    }
}

// A document that is released when it goes out of scope.
struct doc_release {
    // Without this deleter unique_ptr would use delete, while these documents are given back
    // through release().
    void operator()(WQ_xml_doc* doc) const
    {
        if (doc) doc->release();
    }
};
using doc_holder = std::unique_ptr<WQ_xml_doc, doc_release>;

}  // namespace

YL_local_provider_com::YL_local_provider_com()
{
    trace_function(u"YL_local_provider_com::YL_local_provider_com", 0);
}

// A null context counts as empty, which leaves get_context_xml to build the document when it is
// first asked for.
YL_local_provider_com::YL_local_provider_com(const char16_t* context_xml) : context_xml_(context_xml ? context_xml : u"")
{
    trace_function(u"YL_local_provider_com::YL_local_provider_com", 0, u"context_xml");
}

YL_local_provider_com::~YL_local_provider_com()
{
    trace_quietly([] { trace_function(u"YL_local_provider_com::~YL_local_provider_com", 0); });
}

HRESULT YL_local_provider_com::QueryInterface(const GUID& iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    trace_quietly([&] { trace_query_interface(u"YL_local_provider_com::QueryInterface", 0, iid); });
    const HRESULT hr = WQ_com::QueryInterface(iid, out);
    if (SUCCEEDED(hr)) return hr;
    // The base did not accept the id, so only this object's own interface is left. The cast
    // selects that base's part of the object, whose method slots the caller will use, and the
    // reference the caller must release is added here.
    if (iid != IID_yl_local_provider_com) return E_NOINTERFACE;
    *out = static_cast<YL_local_provider_com_i*>(this);
    AddRef();
    return S_OK;
}

// AddRef and Release both forward to WQ_com, so one count serves the object whichever interface
// pointer the caller holds.
ULONG YL_local_provider_com::AddRef() { return WQ_com::AddRef(); }

ULONG YL_local_provider_com::Release() { return WQ_com::Release(); }

HRESULT YL_local_provider_com::set_context(BSTR context)
{
    return com_guard([&]() -> HRESULT {
        trace_function(u"YL_local_provider_com::set_context", 0);
        // Null and empty both clear the stored text, so the next get_context_xml builds it from
        // the policies again.
        context_xml_.assign(context ? context : u"");
        return S_OK;
    });
}

const char16_t* YL_local_provider_com::get_context_xml()
{
    if (!context_xml_.is_empty()) return context_xml_.get_text();

    char16_t* policies = nullptr;
    {
        YL_core_com core(YL_core_com::user_mode);
        if (FAILED(core.get_policies(&policies)) || !policies) {
            delete[] policies;
            trace(context_name, u"Unable to get policies!\n");
            return nullptr;
        }
    }
    const WQ_string policy_text(policies);
    // The raw buffer is freed here once, so the early returns below have only the holders to clean
    // up.
    WQ_free_text(policies);

    doc_holder source(create_xml_doc());
    if (!source) {
        trace(context_name, u"Unable to allocate policies doc\n");
        return nullptr;
    }
    if (!source->load_string(policy_text.get_text())) {
        trace(context_name, u"Unable to interpret the policies!\n");
        return nullptr;
    }
    doc_holder context(create_xml_doc());
    if (!context) {
        trace(context_name, u"Unable to allocate the document!\n");
        return nullptr;
    }
    if (!context->create_new()) {
        trace(context_name, u"Unable to create the document!\n");
        return nullptr;
    }
    WQ_xml_node* root = context->get_root();
    WQ_xml_node* element = root ? root->add_child(u"context") : nullptr;
    WQ_xml_node* source_root = source->get_root();
    // If either root or the new element is missing, the copy is skipped but the document is still
    // turned into text and stored.
    if (element && source_root) source_root->copy_children(source_root, element, u"policies");
    source.reset();

    char16_t* text = context->to_string();
    if (text) {
        context_xml_.assign(text);
        // The text goes back to the document that made it, while that document is still alive.
        context->free_string(text);
    }
    return context_xml_.is_empty() ? nullptr : context_xml_.get_text();
}

void YL_local_provider_com::update_provider_manager()
{
    trace_function(u"YL_local_provider_com::update_provider_manager", 0);
    YL_core_com core(YL_core_com::user_mode);
    core.reset_access_denied_cache(YL_local_provider_id);
    YL_encryption_keys* keys = nullptr;
    // The keys are fetched only for the call's effect. The pointer starts as null, and deleting
    // null does nothing.
    core.get_keys(&keys);
    delete keys;
}

HRESULT YL_local_provider_com::keystore_folder(BSTR drive, BSTR* folder)
{
    if (folder) *folder = nullptr;
    return com_guard([&]() -> HRESULT {
        trace_function(u"YL_local_provider_com::keystore_folder", 0, u"%s", drive ? drive : u"(null)");
        if (!folder) return E_POINTER;
        // Without a drive the folder would be taken from the current
        // directory, and stores created wherever the caller happens to run.
        if (!drive || !*drive) return E_INVALIDARG;
        const WQ_path root(drive);
        const WQ_path app_data(wq::platform::CSIDL_APPDATA, false);
        const WQ_path base = app_data.has_text() && app_data.is_below(root) ? app_data : root;
        WQ_path answer = base.join(YL_legacy_store_folder);
        // The newer folder is not tested for existence, so S_OK means the name is known, not that
        // the folder is there.
        if (!answer.exists()) answer = base.join(YL_store_folder);
        return return_bstr(answer.view(), folder, YL_mgmt_no_memory);
    });
}

HRESULT YL_local_provider_com::keystore_path(BSTR drive, BSTR* path)
{
    if (path) *path = nullptr;
    return com_guard([&]() -> HRESULT {
        trace_function(u"YL_local_provider_com::keystore_path", 0, u"%s", drive ? drive : u"(null)");
        if (!path) return E_POINTER;
        bstr_holder folder;
        const HRESULT hr = keystore_folder(drive, folder.receive());
        // FAILED would miss YL_mgmt_no_memory, which is 8 and therefore not negative, and the code
        // would go on with a null folder.
        if (hr != S_OK) return hr;
        const WQ_path folder_path(folder.get());
        wq::platform::find_data found;
        // The first match is taken as the drive's store; further matching files are not looked at.
        if (!wq::platform::find_first_file(folder_path.join(YL_store_pattern).view(), found)) return YL_mgmt_not_found;
        const WQ_path store = folder_path.join(WQ_path(std::u16string_view(found.name)));
        return return_bstr(store.view(), path, YL_mgmt_no_memory);
    });
}

HRESULT YL_local_provider_com::keystore_drives(BOOL only_with_store, LONG type_mask, BSTR* drives)
{
    if (drives) *drives = nullptr;
    return com_guard([&]() -> HRESULT {
        trace_function(u"YL_local_provider_com::keystore_drives", 0, u"%d, %d", only_with_store, type_mask);
        if (!drives) return E_POINTER;
        // Whether the drive's store is of a kind the mask names; with
        // check_kind false any store passes.
        auto holds_store = [&](const WQ_path& root, bool check_kind) {
            bstr_holder drive(root.to_bstr());
            if (!drive.get()) throw std::bad_alloc();
            if (!check_kind) {
                bstr_holder path;
                return keystore_path(drive.get(), path.receive()) == S_OK;
            }
            LONG kind = YL_store_kind_none;
            const HRESULT hr = keystore_type(drive.get(), &kind);
            // A kind left at 0 never matches. A certificate store (2) fails a password mask (1)
            // because 2 & 1 is 0, and passes mask -1, which has every bit set.
            return hr >= 0 && (kind & type_mask) != 0;
        };

        WQ_paths list;
        const WQ_path profile = WQ_path(wq::platform::CSIDL_APPDATA, false).root();
        // A profile whose folder cannot be found has no root to list; an
        // empty entry would end the list early.
        if (profile.has_text()) {
            bool listed = !only_with_store;
            // The file search comes first, and under YL_store_mask_any it is enough, so the kind
            // is worked out only for a narrower mask.
            if (only_with_store && holds_store(profile, false))
                listed = type_mask == YL_store_mask_any || holds_store(profile, true);
            if (listed) list.add(profile);
        }

        const DWORD needed = wq::platform::get_logical_drive_strings(0, nullptr);
        // The extra zeroed element keeps the buffer terminated, even when needed is 0 and the
        // second call is skipped.
        std::u16string buffer(static_cast<size_t>(needed) + 1, u'\0');
        if (needed) wq::platform::get_logical_drive_strings(needed + 1, buffer.data());
        const WQ_paths logical(buffer.data(), buffer.size());
        for (const WQ_path& root : logical) {
            // The text test must come first, since the next one reads a character. Roots starting
            // with A or B, by custom the floppy letters, are dropped before the drive is touched.
            if (!root.has_text() || root.get_text()[0] <= u'B') continue;
            if (wq::platform::get_drive_type(root.view()) != wq::platform::DRIVE_REMOVABLE) continue;
            // A removable drive can have a letter but no medium; such a root is passed over.
            if (!root.exists()) continue;
            // Unlike the profile drive, a removable one has its kind checked even under
            // YL_store_mask_any.
            if (only_with_store && !holds_store(root, true)) continue;
            list.add(root);
        }

        *drives = list.to_bstr();
        return *drives ? S_OK : YL_mgmt_no_memory;
    });
}

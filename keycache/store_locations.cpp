// The key cache's look-ups through the management object, made without
// context for each of them.
#include "keycache/store_access.h"

#include <new>

#include "management/yl_local_provider_com.h"
#include "platform/bstr_holder.h"

using wq::platform::bstr_holder;

namespace {

// A management object without context, released with its holder.
class management {
 public:
    management() : com_(new YL_local_provider_com()) {}
    ~management() { com_->Release(); }
    management(const management&) = delete;
    management& operator=(const management&) = delete;
    YL_local_provider_com* operator->() const { return com_; }

 private:
    YL_local_provider_com* com_;
};

// One operation of the management object on a drive root, answering a path.
template <typename Operation>
bool drive_look_up(const WQ_path& root, WQ_path& out, Operation operation)
{
    bstr_holder drive(root.to_bstr());
    if (!drive.get()) throw std::bad_alloc();
    bstr_holder answer;
    management com;
    if ((com.operator->()->*operation)(drive.get(), answer.receive()) != S_OK || !answer.get()) return false;
    out = WQ_path(answer.get());
    return true;
}

}  // namespace

bool YL_cache_keystore_drives(WQ_paths& drives)
{
    bstr_holder list;
    management com;
    if (com->keystore_drives(0, YL_store_kind_password | YL_store_kind_certificate, list.receive()) != S_OK || !list.get()) return false;
    drives = WQ_paths(list.get(), SysStringLen(list.get()));
    return true;
}

bool YL_cache_keystore_path(const WQ_path& root, WQ_path& path)
{
    return drive_look_up(root, path, &YL_local_provider_com::keystore_path);
}

bool YL_cache_keystore_folder(const WQ_path& root, WQ_path& folder)
{
    return drive_look_up(root, folder, &YL_local_provider_com::keystore_folder);
}

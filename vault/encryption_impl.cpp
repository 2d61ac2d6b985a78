// The encryption service binding over the driver communication object.
#include "vault/encryption_impl.h"

#include "foundation/trace.h"
#include "platform/com.h"
#include "vault/driver_com.h"

YL_encryption_impl::YL_encryption_impl() : YL_encryption_impl(nullptr) {}

YL_encryption_impl::YL_encryption_impl(WQ_secure_delete_progress* progress_sink) : progress_sink_(progress_sink)
{
    // OleInitialize answers S_FALSE on a thread that is already initialised, and that counts as
    // success here because it too must be balanced. A failure does not stop construction; it only
    // leaves the destructor with nothing to undo.
    ole_initialised_ = SUCCEEDED(OleInitialize(nullptr));
}

YL_encryption_impl::~YL_encryption_impl()
{
    // The release comes first because OleUninitialize may unload the in-process server whose code
    // Release runs in.
    if (driver_) driver_->Release();
    driver_ = nullptr;
    if (ole_initialised_) OleUninitialize();
}

bool YL_encryption_impl::progress(DWORD percentage)
{
    if (!progress_sink_) return true;
    // A report of 0 arrives at the sink as 50, 33 as 66 and 100 as 100; the sink's answer to stop
    // is handed back unchanged.
    return progress_sink_->progress(50 + percentage / 2);
}

void YL_encryption_impl::get_driver()
{
    // The object is kept for later buffers. After a failed creation the pointer is null again, so
    // the next transform makes a new attempt.
    if (driver_) return;
    HRESULT hr = JP_create_driver_com(&driver_);
    if (FAILED(hr)) {
        trace_error(u"YL_encryption_impl::get_driver", static_cast<DWORD>(hr));
        driver_ = nullptr;
    }
}

bool YL_encryption_impl::transform(const char16_t* function, const char16_t* failure_format, YL_key_id* id,
                                   BYTE* buffer, DWORD length, DWORD direction)
{
    get_driver();
    if (!driver_) {
        trace(function, u"Unable to load driver communication library!\n");
        return false;
    }
    HRESULT result = driver_->transform_buffer(buffer, length, id, direction);
    // Compared with 0 rather than tested with FAILED, so a nonzero success code also counts as a
    // refusal.
    if (result != 0) {
        trace(function, failure_format, static_cast<DWORD>(result));
        return false;
    }
    return true;
}

bool YL_encryption_impl::encrypt_buffer(YL_key_id* id, BYTE* buffer, DWORD length)
{
    return transform(u"YL_encryption_impl::encrypt_buffer", u"Unable to encrypt buffer: 0x%08X\n", id, buffer,
                     length, JP_direction_encrypt);
}

bool YL_encryption_impl::decrypt_buffer(YL_key_id* id, BYTE* buffer, DWORD length)
{
    return transform(u"YL_encryption_impl::decrypt_buffer", u"Unable to decrypt buffer: 0x%08X\n", id, buffer,
                     length, JP_direction_decrypt);
}

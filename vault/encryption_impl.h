// The encryption service binding: encrypts or decrypts one small buffer in
// place under a recovery key that only the product's encryption service
// holds, named by its key id, through the driver communication object's
// slot 22. One object per use, on the caller's stack and thread.
#pragma once

#include "platform/types.h"
#include "vault/driver_com_interface.h"
#include "vault/secure_delete_progress.h"

class YL_key_id;

class YL_encryption_impl : public WQ_secure_delete_progress {
 public:
    // Initialises OLE for the thread; the driver object is made on first use.
    YL_encryption_impl();
    // With a sink, progress reports are passed on to it (scaled to 50-100).
    explicit YL_encryption_impl(WQ_secure_delete_progress* progress_sink);

    bool progress(DWORD percentage) override;
    // Releases the driver object, then OleUninitialize.
    ~YL_encryption_impl() override;

    YL_encryption_impl(const YL_encryption_impl&) = delete;
    YL_encryption_impl& operator=(const YL_encryption_impl&) = delete;

    // Transforms length bytes at buffer in place under the recovery key of
    // id; false (traced) when the driver object cannot be made or refuses.
    bool encrypt_buffer(YL_key_id* id, BYTE* buffer, DWORD length);
    bool decrypt_buffer(YL_key_id* id, BYTE* buffer, DWORD length);

 private:
    // Creates the driver object when there is none; a failure is traced and
    // leaves it empty.
    void get_driver();
    bool transform(const char16_t* function, const char16_t* failure_format, YL_key_id* id, BYTE* buffer,
                   DWORD length, DWORD direction);

    JP_driver_com_i* driver_ = nullptr;
    WQ_secure_delete_progress* progress_sink_ = nullptr;
    // OleUninitialize balances only an OleInitialize that succeeded.
    bool ole_initialised_ = false;
};

// The owner of one BSTR: freed, and so wiped, with its owner, since the texts
// that cross the core calls carry passwords and keys. No system header here.
#pragma once

#include "platform/com.h"

namespace wq::platform {

class bstr_holder {
 public:
    bstr_holder() = default;
    explicit bstr_holder(BSTR text) : text_(text) {}
    ~bstr_holder() { SysFreeString(text_); }
    bstr_holder(const bstr_holder&) = delete;
    bstr_holder& operator=(const bstr_holder&) = delete;

    BSTR get() const { return text_; }
    void reset(BSTR text = nullptr)
    {
        SysFreeString(text_);
        text_ = text;
    }
    BSTR release()
    {
        BSTR t = text_;
        text_ = nullptr;
        return t;
    }
    // The place an out-parameter writes a new text to, once the held one is freed.
    BSTR* receive()
    {
        reset();
        return &text_;
    }

 private:
    BSTR text_ = nullptr;
};

}  // namespace wq::platform

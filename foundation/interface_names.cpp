// The interface display-name list: a lock-free list that only grows at its
// head, so lookups from tracing threads never wait for a registration.
#include "foundation/interface_names.h"

#include <cstring>
#include <string>


WQ_interface_association::WQ_interface_association(const GUID& id, const char16_t* name) : id_(id)
{
    const size_t length = name ? std::char_traits<char16_t>::length(name) : 0;
    name_ = new char16_t[length + 1];
    if (length) std::memcpy(name_, name, length * sizeof(char16_t));
    name_[length] = 0;
}

WQ_interface_association::~WQ_interface_association()
{
    delete[] name_;
}

WQ_interface_association_list::~WQ_interface_association_list()
{
    WQ_interface_association* entry = head_.exchange(nullptr, std::memory_order_acquire);
    while (entry) {
        WQ_interface_association* next = entry->next_;
        delete entry;
        entry = next;
    }
}

void WQ_interface_association_list::add(const GUID& id, const char16_t* name)
{
    auto* entry = new WQ_interface_association(id, name);
    entry->next_ = head_.load(std::memory_order_relaxed);
    // Publishes the entry whole: a reader that sees it sees its fields.
    while (!head_.compare_exchange_weak(entry->next_, entry, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
}

const char16_t* WQ_interface_association_list::find(const GUID& id) const
{
    for (const WQ_interface_association* entry = head_.load(std::memory_order_acquire); entry;
         entry = entry->next_)
        if (entry->id_ == id) return entry->name_;
    return nullptr;
}

namespace {

// Constant-initialised, so it exists before any constructor of the module runs.
constinit WQ_interface_association_list module_interface_names;

}  // namespace

WQ_interface_association_list& WQ_interface_names()
{
    return module_interface_names;
}

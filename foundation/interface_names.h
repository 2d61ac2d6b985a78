// The module's list of interface and class display names, which the COM
// entry points fill and the interface-query traces read. One list exists for
// the whole module; entries are only ever added, at the head.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/types.h"

class WQ_interface_association {
 public:
    // Takes a copy of name (null is kept as "").
    WQ_interface_association(const GUID& id, const char16_t* name);
    virtual ~WQ_interface_association();
    WQ_interface_association(const WQ_interface_association&) = delete;
    WQ_interface_association& operator=(const WQ_interface_association&) = delete;

    const GUID& get_id() const { return id_; }
    const char16_t* get_name() const { return name_; }
    const WQ_interface_association* get_next() const { return next_; }

 private:
    friend class WQ_interface_association_list;

    GUID id_;
    char16_t* name_;
    WQ_interface_association* next_ = nullptr;
};

class WQ_interface_association_list {
 public:
    constexpr WQ_interface_association_list() = default;
    // Deletes every entry.
    ~WQ_interface_association_list();
    WQ_interface_association_list(const WQ_interface_association_list&) = delete;
    WQ_interface_association_list& operator=(const WQ_interface_association_list&) = delete;

    // Puts a new entry for id at the head. Safe from several threads at once,
    // and while other threads look names up.
    void add(const GUID& id, const char16_t* name);
    // The name of the first entry from the head whose id equals id, or null.
    // The name stays valid as long as the list.
    const char16_t* find(const GUID& id) const;

 private:
    std::atomic<WQ_interface_association*> head_{nullptr};
};

// The module's one list, there from load time to unload.
WQ_interface_association_list& WQ_interface_names();

// Crypto libraries that misbehave in one way each, built from this file
// under a definition per way, to drive the binding's failure paths:
//   WQ_FAKE_WRONG_TYPE    every instance answers a type other than the one asked
//   WQ_FAKE_NULL_FACTORY  the entry point answers no factory
//   WQ_FAKE_NO_ENTRY      the entry point is missing
//   WQ_FAKE_NO_WQ12       the algorithm list lacks 0x12
//   WQ_FAKE_NO_CRYPT      0x12 is listed without a crypt operation
//   WQ_FAKE_THROWING_ENTRY     the entry point raises an NXK_exception
//   WQ_FAKE_THROWING_SHUTDOWN  the factory's shutdown raises an NXK_exception
// Each exports fake_live_instances(): instances handed out and not released.
#include <atomic>
#include <cstring>

#include "crypto/nxk_interfaces.h"
#if defined(WQ_FAKE_THROWING_ENTRY) || defined(WQ_FAKE_THROWING_SHUTDOWN)
#include "crypto/nxk_exception.h"
#endif

namespace {

std::atomic<int> live{0};

class wrong_instance final : public NXKi_instance {
 public:
    wrong_instance() { ++live; }
    const char* type_name() const override { return "NXKi_something_else"; }
    void release() override
    {
        --live;
        delete this;
    }

 private:
    ~wrong_instance() = default;
};

[[maybe_unused]] void describe_other(NXK_algorithm_information* information)
{
    std::memset(information->bytes, 0, sizeof information->bytes);
    information->put(NXK_algorithm_information::id_offset, 0x11);
    information->put(NXK_algorithm_information::context_size_offset, 16);
}

[[maybe_unused]] void describe_wq12(NXK_algorithm_information* information)
{
    std::memset(information->bytes, 0, sizeof information->bytes);
    information->put(NXK_algorithm_information::id_offset, NXK_algorithm_wq12);
    information->put(NXK_algorithm_information::context_size_offset, 16);
}

[[maybe_unused]] uint32_t set_key(uint32_t, const uint8_t*, uint32_t, void*) { return 0; }

#if defined(WQ_FAKE_NO_CRYPT)
const NXK_algorithm_entry entries[] = {{describe_wq12, set_key, {}, nullptr}};
#else
const NXK_algorithm_entry entries[] = {{describe_other, set_key, {}, nullptr}};
#endif

class disk_algs final : public NXKi_crypto_disk_algs {
 public:
    disk_algs() { ++live; }
    const char* type_name() const override { return NXK_disk_algs_type; }
    void release() override
    {
        --live;
        delete this;
    }
    uint32_t reserved_2() override { return 1; }
    uint32_t algorithm(uint32_t index, const NXK_algorithm_entry** entry) override
    {
        if (index >= sizeof entries / sizeof entries[0]) return 0;
        *entry = &entries[index];
        return 1;
    }

 private:
    ~disk_algs() = default;
};

class factory final : public NXKi_factory {
 public:
    const char* type_name() const override { return NXK_factory_type; }
    void release() override { delete this; }
    void shutdown() override
    {
#if defined(WQ_FAKE_THROWING_SHUTDOWN)
        throw NXK_initialization_exception("Shutdown refused");
#endif
    }
    NXKi_instance* create_instance(const char* type_name, uint32_t) override
    {
#if defined(WQ_FAKE_WRONG_TYPE)
        (void)type_name;
        return new wrong_instance;
#else
        if (std::strcmp(type_name, NXK_disk_algs_type) == 0) return new disk_algs;
        return nullptr;
#endif
    }

 private:
    ~factory() = default;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int fake_live_instances() { return live.load(); }

#if !defined(WQ_FAKE_NO_ENTRY)
extern "C" __attribute__((visibility("default"))) NXKi_factory* NXK_create_interface_factory()
{
#if defined(WQ_FAKE_NULL_FACTORY)
    return nullptr;
#elif defined(WQ_FAKE_THROWING_ENTRY)
    throw NXK_initialization_exception("Library refused to start");
#else
    return new factory;
#endif
}
#endif

// The stand-in crypto library answers a status when its own allocations
// fail, so nothing is thrown across its interfaces and the binding reports
// the failure. The program replaces the global allocator, which the loaded
// library uses too, so that one allocation of a chosen size fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "crypto/crypto_lib.h"
#include "foundation/trace.h"
#include "standins/cryptolib/wq12_cipher.h"
#include "tests/fixtures/failing_allocator.h"
#include "tests/fixtures/sandbox.h"

namespace {

using wq::platform::registry::root_key;

// The library's working copies: the whole buffer from 16 bytes on (through
// OpenSSL; the processor's AES instructions need none, so there the
// allocation never comes and the call succeeds), one numeral per bit below.
TEST(CryptoLibMemory, AFailingAllocationInTheLibraryIsAStatus)
{
    wq::test::sandbox box;
    const std::string folder = box.add_drive('C') + "/Velloria";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(std::string(WQ_CRYPTOLIB_DIR) + "/gvdcc64.so", folder + "/gvdcc64.so");
    box.set_string(root_key::local_machine, u"SOFTWARE\\Harlune\\Velloria", u"InstallDir", u"C:\\Velloria");
    std::mutex mutex;
    int refused = 0;
    const auto id = add_trace_observer([&](std::u16string_view text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (text.find(u"Crypto_lib::nxkm_crypt: Failed to encrypt (rc=cc000004) \n") != text.npos) ++refused;
    });

    uint8_t key[32] = {1}, iv[32] = {2};
    const struct {
        size_t length;
        size_t allocation;
        bool allocates;
    } cases[] = {{4099, 4099, !wq12::has_processor_aes()}, {5, 5 * 8 * sizeof(uint32_t), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::vector<uint8_t> plain(c.length, 0x5a);
        std::vector<uint8_t> data = plain;
        ASSERT_TRUE(Crypto_lib::lib_encrypt_buffer(key, iv, data.data(), data.size()));
        const std::vector<uint8_t> before = data;
        const int refused_before = refused;
        bool ok = !c.allocates;
        wq::test::fail_allocation_of_size(c.allocation);
        EXPECT_NO_THROW(ok = Crypto_lib::lib_decrypt_buffer(key, iv, data.data(), data.size()));
        wq::test::stop_failing_allocations();
        EXPECT_EQ(ok, !c.allocates);
        EXPECT_EQ(refused, refused_before + (c.allocates ? 1 : 0));
        EXPECT_EQ(data, c.allocates ? before : plain);
    }
    remove_trace_observer(id);
}

}  // namespace

// The vault driver channel against a device served from the test process:
// the request bytes, the envelope and its capacity retry, the reply reader's
// results and failures, the wiping of every buffer, and a channel without a
// device.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "tests/vault/vault_test_support.h"
#include "vault/vault_driver_com.h"

namespace wq::test {
namespace {

// The GUID as it lies in memory on a little-endian machine: the first three fields are
// byte-swapped, so 00112233 becomes 33 22 11 00, and the last eight bytes keep their written
// order.
const bytes test_guid_bytes = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Strips the envelope from a recorded request. An input shorter than the envelope gives an empty
// payload, so a malformed request fails the comparison instead of forming an iterator past the
// end.
bytes payload_of(const scripted_device::call& c)
{
    return c.input.size() >= JP_envelope_bytes ? bytes(c.input.begin() + JP_envelope_bytes, c.input.end()) : bytes();
}

class VaultMessages : public ::testing::Test {
 protected:
    sandbox box;
};

TEST_F(VaultMessages, UnloadSendsTheListedBytesInAnEnvelope)
{
    scripted_device device;
    ASSERT_TRUE(device.serving());
    trace_listener traces;
    JP_vault_driver_com channel;
    EXPECT_EQ(channel.unload_lkey(&test_key_guid), 0);
    EXPECT_TRUE(traces.saw(
        "JP_vault_driver_com::unload_lkey: Unloading key with id {00112233-4455-6677-8899-AABBCCDDEEFF}\n"))
        << traces.all();
    EXPECT_TRUE(traces.saw("JP_vault_driver_com::unload_lkey: Return 00000000\n"));
    ASSERT_EQ(device.calls().size(), 1u);
    const auto c = device.calls()[0];
    EXPECT_EQ(c.control_code, 0x222EECu);
    // Room for 1024 payload bytes plus the 16 byte envelope; this is the first capacity offered,
    // before any retry.
    EXPECT_EQ(c.output_capacity, 1024u + 16u);
    // A tag is the field number times 8 plus the wire type: 0x08 is field 1 as a varint, here
    // command 6, and 0x12 is field 2 as bytes, with 0x10 giving its length of 16. The request's
    // status and length words are both 0 even though 20 payload bytes follow.
    bytes expected = envelope(concat({{0x08, 0x06, 0x12, 0x10}, test_guid_bytes}), 0, 0);
    EXPECT_EQ(c.input, expected);
}

TEST_F(VaultMessages, SimpleCommandIsTwoBytes)
{
    scripted_device device;
    JP_vault_driver_com channel;
    EXPECT_EQ(channel.simple_command(), 0);
    ASSERT_EQ(device.calls().size(), 1u);
    // Field 1 with command 5 and nothing else.
    EXPECT_EQ(payload_of(device.calls()[0]), (bytes{0x08, 0x05}));
}

TEST_F(VaultMessages, LoadWritesEveryFieldInOrder)
{
    scripted_device device;
    trace_listener traces;
    YL_encryption_key key;
    key.set_algorithm(u"WQ12", 256);
    // A surrogate pair becomes two three-byte sequences.
    key.set_name(u"k\U0001F600");
    // The four bytes of the secret are small and distinct, so their place in the payload is easy
    // to find.
    const uint8_t secret[] = {1, 2, 3, 4};
    key.set_secret(secret, sizeof secret);
    YL_key_id id;
    id.set_guid(test_key_guid);
    id.set_provider_id(u"P\u00e9\u20ac");
    id.set_key_context(u"DLK");
    key.set_key_id(id);
    key.set_user_personal_key(true);

    JP_vault_driver_com channel;
    EXPECT_EQ(channel.load_lkey(&key), 0);
    ASSERT_EQ(device.calls().size(), 1u);
    // The fields go out in the order 1, 3, 8, 2, 4, 5, 6, 7, not by number. The digits of "WQ12"
    // are read as hexadecimal, giving 0x12 in field 3. Lengths count encoded bytes: the provider
    // id takes 1 + 2 + 3 = 6. In the name, the halves D83D and DE00 are encoded separately as ED
    // A0 BD and ED B8 80, so it takes 1 + 3 + 3 = 7 where standard UTF-8 would need 5.
    bytes expected = concat({{0x08, 0x07, 0x18, 0x12, 0x42, 0x04, 1, 2, 3, 4, 0x12, 0x10},
                             test_guid_bytes,
                             {0x22, 0x06, 'P', 0xC3, 0xA9, 0xE2, 0x82, 0xAC},
                             {0x2A, 0x03, 'D', 'L', 'K'},
                             {0x32, 0x07, 'k', 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80},
                             {0x38, 0x01}});
    EXPECT_EQ(payload_of(device.calls()[0]), expected);
    EXPECT_TRUE(traces.saw("write_key: Loading key with id {00112233-4455-6677-8899-AABBCCDDEEFF}\n"));
    EXPECT_TRUE(traces.saw("JP_vault_driver_com::load_lkey: Return 00000000\n"));
}

TEST_F(VaultMessages, OptionalFieldsAreLeftOutNotSentEmpty)
{
    scripted_device device;
    YL_encryption_key key = make_key(test_key_guid, nullptr);
    JP_vault_driver_com channel;
    EXPECT_EQ(channel.load_lkey(&key), 0);
    ASSERT_EQ(device.calls().size(), 1u);
    bytes secret_field = {0x42, 0x20};
    for (int i = 0; i < 32; ++i) secret_field.push_back(static_cast<uint8_t>(0xA0 + i));
    // Fields 4, 5 and 6 are missing altogether, while the flag in field 7 is still written as 0.
    // The secret's length 0x20 is its 32 bytes, 0xA0 to 0xBF.
    bytes expected = concat({{0x08, 0x07, 0x18, 0x12}, secret_field, {0x12, 0x10}, test_guid_bytes, {0x38, 0x00}});
    EXPECT_EQ(payload_of(device.calls()[0]), expected);
}

TEST_F(VaultMessages, KeysThatCannotBeLoadedSendNothing)
{
    scripted_device device;
    JP_vault_driver_com channel;

    // The keys taken from make_key differ from a loadable key in one respect, so each refusal can
    // be traced to that one rule.
    YL_encryption_key five_characters = make_key(test_key_guid);
    five_characters.set_algorithm(u"WQ123", 256);
    YL_encryption_key not_hexadecimal = make_key(test_key_guid);
    not_hexadecimal.set_algorithm(u"WQ1G", 256);
    YL_encryption_key no_secret = make_key(test_key_guid);
    no_secret.clear_secret();
    // Built by hand because make_key gives its key an id; the other parts are filled in so that
    // only the id is lacking.
    YL_encryption_key no_id;
    no_id.set_algorithm(u"WQ12", 256);
    no_id.set_name(u"n");
    no_id.set_secret(reinterpret_cast<const uint8_t*>("abcd"), 4);
    YL_encryption_key default_id = make_key(test_key_guid);
    YL_key_id reserved;
    reserved.set_default();
    default_id.set_key_id(reserved);

    const struct {
        const char* what;
        const YL_encryption_key* key;
    } cases[] = {
        {"null key", nullptr},
        {"algorithm of five characters", &five_characters},
        {"algorithm not WQ and two hexadecimal digits", &not_hexadecimal},
        {"no secret", &no_secret},
        {"no key id", &no_id},
        {"default id without a concrete GUID", &default_id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The check has to come before the first send: the device is serving throughout, and its
        // call list must still be empty after all the cases.
        EXPECT_EQ(channel.load_lkey(c.key), E_INVALIDARG);
    }
    EXPECT_EQ(channel.unload_lkey(nullptr), E_INVALIDARG);
    EXPECT_TRUE(device.calls().empty());
}

TEST(VaultReplyReader, PayloadResults)
{
    // A result value v comes back as v | 0x10000000, so 5 gives 0x10000005, and a payload without
    // field 0 gives 0. Any malformed field met before the result gives 0xD000A083, which is the
    // status 0xC000A083 with the same bit added. In the case that drops high bits, the fifth byte
    // 0x70 adds only bits 32 to 34, so the low 32 bits are 0; the 0x01 after it is never read.
    const struct {
        const char* what;
        bytes payload;
        uint32_t result;
    } cases[] = {
        {"empty", {}, 0},
        {"result 0", {0x00, 0x00}, 0x10000000},
        {"result 1", {0x00, 0x01}, 0x10000001},
        {"another varint field alone", {0x08, 0x01}, 0},
        {"varint field, then the result", {0x08, 0x01, 0x00, 0x05}, 0x10000005},
        {"byte field skipped", {0x12, 0x02, 0xaa, 0xbb, 0x00, 0x07}, 0x10000007},
        {"the first field 0 ends the reading", {0x00, 0x02, 0xff}, 0x10000002},
        {"multi-byte result", {0x00, 0xff, 0xff, 0xff, 0xff, 0x0f}, 0xffffffff},
        {"bits past the 32nd dropped", {0x00, 0x80, 0x80, 0x80, 0x80, 0x70, 0x01}, 0x10000000},
        {"empty byte field", {0x0a, 0x00}, 0},
        {"byte field of exactly the rest", {0x0a, 0x02, 0x01, 0x02}, 0},
        {"field 0 tag truncated", {0x80}, 0xD000A083},
        {"field 0 without its value", {0x00}, 0xD000A083},
        {"field 0 value truncated", {0x00, 0x80}, 0xD000A083},
        {"field 0 with wire type 2", {0x02, 0x00}, 0xD000A083},
        {"field 0 with wire type 1", {0x01, 0x00}, 0xD000A083},
        {"varint field truncated", {0x08, 0xff}, 0xD000A083},
        {"byte field beyond the payload", {0x0a, 0x05, 0x01}, 0xD000A083},
        {"byte field length truncated", {0x0a, 0x80}, 0xD000A083},
        {"byte field longer than 0x20000000", {0x0a, 0x81, 0x80, 0x80, 0x80, 0x02}, 0xD000A083},
        {"wire type 1", {0x09, 0, 0, 0, 0, 0, 0, 0, 0}, 0xD000A083},
        {"wire type 3", {0x0b}, 0xD000A083},
        {"wire type 5", {0x0d, 0, 0, 0, 0}, 0xD000A083},
        {"wire type 7 after a good field", {0x08, 0x01, 0x0f}, 0xD000A083},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy of exactly the payload's size, so that a read past it is caught.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.payload.size()]);
        // An empty payload has nothing to copy, and the reader is then given a null pointer with
        // length 0, which it must accept as an empty reply.
        if (!c.payload.empty()) std::memcpy(exact.get(), c.payload.data(), c.payload.size());
        EXPECT_EQ(static_cast<uint32_t>(JP_read_reply_payload(c.payload.empty() ? nullptr : exact.get(),
                                                              c.payload.size())),
                  c.result);
    }
}

TEST_F(VaultMessages, RepliesThroughTheDevice)
{
    // A status with its top bit set is a failure and is returned with 0x10000000 added, so
    // 0xC0000001 becomes 0xD0000001 and the payload is not consulted. 0x7fffffff lacks that bit,
    // so the payload decides. A declared length that disagrees with the bytes returned but fits
    // the capacity is an error, since a larger buffer would not help.
    const struct {
        const char* what;
        bytes reply;
        uint32_t result;
    } cases[] = {
        {"00 00", envelope({0x00, 0x00}), 0x10000000},
        {"00 01", envelope({0x00, 0x01}), 0x10000001},
        {"empty payload", envelope({}), 0},
        {"08 01", envelope({0x08, 0x01}), 0},
        {"shorter than the envelope", bytes{0xEF, 0xBE, 0xFE, 0xCA, 0, 0, 0, 0}, 0x80070057},
        {"nothing at all", bytes{}, 0x80070057},
        {"wrong magic", envelope({0x00, 0x00}, 0, -1, 0xCAFEBEEE), 0x80070057},
        {"failure status", envelope({}, 0xC0000001), 0xD0000001},
        {"failure status with its top bits", envelope({}, 0x80000000), 0x90000000},
        {"status below the failure range is ignored", envelope({0x00, 0x03}, 0x7fffffff), 0x10000003},
        {"length longer than returned, within capacity", envelope({0x00, 0x00}, 0, 10), 0x80070057},
        {"length shorter than returned", envelope({0x00, 0x00, 0x00}, 0, 2), 0x80070057},
        {"malformed payload", envelope({0x0b}), 0xD000A083},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The device is built anew in each pass and answers with that case's bytes; it ends with
        // the pass, before the referenced case goes away.
        scripted_device device([&](const scripted_device::call&, size_t, bytes& output) {
            output = c.reply;
            return ERROR_SUCCESS;
        });
        ASSERT_TRUE(device.serving());
        JP_vault_driver_com channel;
        EXPECT_EQ(static_cast<uint32_t>(channel.unload_lkey(&test_key_guid)), c.result);
        // Exactly one call: none of these replies may set off the retry for more room, not even
        // the one that declares 10 bytes and returns 2.
        EXPECT_EQ(device.calls().size(), 1u);
    }
}

TEST_F(VaultMessages, DeviceErrorIsReportedAsSystemError)
{
    trace_listener traces;
    scripted_device device([](const scripted_device::call&, size_t, bytes&) { return DWORD{ERROR_NOT_SUPPORTED}; });
    JP_vault_driver_com channel;
    // Error 50 is 0x32, wrapped as the HRESULT 0x80070032; the trace prints the same error in
    // decimal.
    EXPECT_EQ(static_cast<uint32_t>(channel.simple_command()), 0x80070032u);
    EXPECT_TRUE(traces.saw("ProtocolBuffersDriverCall::callUnchecked: DeviceIoControl return error: 50\n"));
}

TEST_F(VaultMessages, LargerReplyIsAskedForAgainWithItsRoom)
{
    // 4000 bytes: a byte field of 3995 bytes (tag, two length bytes) and the result 00 00.
    bytes large = {0x0a, 0x9b, 0x1f};
    large.resize(3 + 3995, 0x5a);
    large.push_back(0x00);
    large.push_back(0x00);
    ASSERT_EQ(large.size(), 4000u);
    scripted_device device([&](const scripted_device::call& c, size_t, bytes& output) {
        // With too little room the device sends just an envelope that declares 4000 bytes. That
        // exceeds the 1024 offered, so the channel must call again with 4000 + 16.
        output = c.output_capacity >= 4000 + 16 ? envelope(large) : envelope({}, 0, 4000);
        return ERROR_SUCCESS;
    });
    JP_vault_driver_com channel;
    EXPECT_EQ(static_cast<uint32_t>(channel.unload_lkey(&test_key_guid)), 0x10000000u);
    auto calls = device.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].output_capacity, 1024u + 16u);
    EXPECT_EQ(calls[1].output_capacity, 4000u + 16u);
    // The whole request is sent again unchanged, so it must not be wiped until the last attempt is
    // over.
    EXPECT_EQ(calls[1].input, calls[0].input);
}

TEST_F(VaultMessages, ReplyAskingForUnboundedRoomIsRefused)
{
    scripted_device device([](const scripted_device::call&, size_t, bytes& output) {
        // Adding the 16 envelope bytes to 0xFFFFFFF8 in 32 bits would wrap to 8 and yield a tiny
        // buffer. The declared length has to be refused before any such sum is used, and without a
        // second call.
        output = envelope({}, 0, 0xFFFFFFF8);
        return ERROR_SUCCESS;
    });
    JP_vault_driver_com channel;
    EXPECT_EQ(static_cast<uint32_t>(channel.simple_command()), 0x80070057u);
    EXPECT_EQ(device.calls().size(), 1u);
}

// An allocator that fails from the nth block on and checks that every block
// comes back wiped.
struct checking_allocator {
    // The state is static because the allocator table holds plain function pointers with no
    // context. It is shared between tests, so each test calls reset before it makes a call object.
    static inline int fail_from = -1;
    static inline int allocated = 0;
    static inline int released = 0;
    static inline int released_dirty = 0;
    static void reset(int fail_at)
    {
        fail_from = fail_at;
        allocated = released = released_dirty = 0;
    }
    static void* allocate(size_t size)
    {
        // A negative fail_from never fails; 0 refuses the first block and 1 grants one block and
        // refuses the next. Refused requests are not counted, so allocated and released can be
        // compared directly.
        if (fail_from >= 0 && allocated >= fail_from) return nullptr;
        ++allocated;
        return ::operator new(size);
    }
    static void release(void* block, size_t size)
    {
        ++released;
        const auto* b = static_cast<const uint8_t*>(block);
        // Scans the full size handed back, not just the part that was used, and must do so before
        // the delete. The break counts a dirty block once, however many bytes were left in it.
        for (size_t i = 0; i < size; ++i) {
            if (b[i]) {
                ++released_dirty;
                break;
            }
        }
        ::operator delete(block);
    }
    static constexpr JP_allocator table{allocate, release};
};

TEST_F(VaultMessages, WriterOutOfMemoryRefusesTheRequestWithoutCallingTheDriver)
{
    scripted_device device;
    const struct {
        const char* what;
        // The writer's first block fails in one case. In the other it succeeds and the growth to a
        // larger block fails, while key bytes may already sit in the first.
        int fail_from;
    } cases[] = {{"first block", 0}, {"growth", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        checking_allocator::reset(c.fail_from);
        {
            JP_vault_driver_com channel;
            ProtocolBuffersDriverCall call(channel, checking_allocator::table);
            call.write_varint_field(1, JP_command_load_key);
            YL_encryption_key key = make_key(test_key_guid);
            // write_key still returns 0, because running out of memory is not a fault of the key.
            // The shortage shows only as bytes_written falling behind bytes_required, and
            // callUnchecked has to notice that before it sends a cut-off request.
            ASSERT_EQ(JP_vault_driver_com::write_key(key, call), 0);
            EXPECT_LT(call.bytes_written(), call.bytes_required());
            // 0xC000009A, the status for insufficient resources, with 0x10000000 added.
            EXPECT_EQ(static_cast<uint32_t>(call.callUnchecked()), 0xD000009Au);
        }
        // Checked after the inner scope has closed, since the call object gives back its remaining
        // blocks in its destructor.
        EXPECT_EQ(checking_allocator::released, checking_allocator::allocated);
        EXPECT_EQ(checking_allocator::released_dirty, 0);
    }
    EXPECT_TRUE(device.calls().empty());
}

TEST_F(VaultMessages, EveryBufferIsWipedAndTheRequestBeforeTheCallReturns)
{
    // The reply asks for more room once, so a buffer that held the key is released mid-call too.
    scripted_device device([](const scripted_device::call& c, size_t, bytes& output) {
        // The length bytes 0xd7 0x0b mean 87 + 11 * 128 = 1495, so the byte field ends at offset 3
        // + 1495 = 1498, where the result's tag and value follow.
        bytes payload(1500, 0);
        payload[0] = 0x0a;
        payload[1] = 0xd7;  // a byte field of 1495 bytes: 1500 in all with its tag, length and 00 00
        payload[2] = 0x0b;
        payload[1498] = 0x00;
        payload[1499] = 0x00;
        output = c.output_capacity >= 1500 + 16 ? envelope(payload) : envelope({}, 0, 1500);
        return ERROR_SUCCESS;
    });
    // No failures here: the allocator serves only to count blocks and inspect them on release.
    checking_allocator::reset(-1);
    {
        JP_vault_driver_com channel;
        ProtocolBuffersDriverCall call(channel, checking_allocator::table);
        call.write_varint_field(1, JP_command_load_key);
        YL_encryption_key key = make_key(test_key_guid, u"a name long enough to make the writer grow twice");
        ASSERT_EQ(JP_vault_driver_com::write_key(key, call), 0);
        ASSERT_EQ(call.bytes_written(), call.bytes_required());
        // 0 says only that the exchange with the device worked; the result carried in the payload
        // is read separately by read_reply.
        EXPECT_EQ(call.callUnchecked(), 0);
        // Looks at the block while the call object still holds it, over its whole capacity, so the
        // wipe has to happen inside callUnchecked and cannot be left to the destructor.
        for (size_t i = 0; i < call.request_capacity(); ++i) ASSERT_EQ(call.request_bytes()[i], 0) << "at " << i;
        EXPECT_EQ(call.reply_payload_length(), 1500u);
        EXPECT_EQ(static_cast<uint32_t>(call.read_reply()), 0x10000000u);
    }
    EXPECT_GE(checking_allocator::released, 4);  // writer growth, the first envelope, the request, the reply
    EXPECT_EQ(checking_allocator::released, checking_allocator::allocated);
    EXPECT_EQ(checking_allocator::released_dirty, 0);
    EXPECT_EQ(device.calls().size(), 2u);
}

TEST_F(VaultMessages, WithoutADeviceEveryRequestGetsTheInvalidHandleError)
{
    trace_listener traces;
    JP_vault_driver_com channel;
    // Opening fails with error 2, file not found, but the constructor has no result to return. The
    // channel stays usable as an object, and each later request fails on the invalid handle.
    EXPECT_EQ(channel.device(), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(traces.saw("JP_vault_driver_com::JP_vault_driver_com: Failed to open connection to vault driver: 2\n"));
    YL_encryption_key key = make_key(test_key_guid);
    // The key is a valid one, so the request passes the argument checks and reaches the device
    // call, which fails with error 6, invalid handle, as 0x80070006.
    EXPECT_EQ(static_cast<uint32_t>(channel.load_lkey(&key)), 0x80070006u);
    EXPECT_EQ(static_cast<uint32_t>(channel.unload_lkey(&test_key_guid)), 0x80070006u);
    EXPECT_EQ(static_cast<uint32_t>(channel.simple_command()), 0x80070006u);
    EXPECT_TRUE(traces.saw("DeviceIoControl return error: 6\n"));
    EXPECT_TRUE(traces.saw("JP_vault_driver_com::unload_lkey: Return 80070006\n"));
    // A device that appears later is not picked up by the channel.
    scripted_device device;
    EXPECT_EQ(static_cast<uint32_t>(channel.simple_command()), 0x80070006u);
    // The device is serving by now, so an empty call list shows that the channel kept the handle
    // from its construction; reaching the device would take a new channel.
    EXPECT_TRUE(device.calls().empty());
}

}  // namespace
}  // namespace wq::test

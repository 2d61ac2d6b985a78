// The stand-in's recovery key file and its cipher (recovery_keys.h).
#include "standins/drivercom/recovery_keys.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "foundation/secure_memory.h"
#include "platform/child_process.h"
#include "platform/owner_file.h"
#include "platform/registry.h"
#include "platform/sandbox.h"
#include "platform/text.h"
#include "standins/drivercom/drivercom_setup.h"

namespace yl_drivercom {

namespace {

constexpr size_t guid_text_length = 38;
constexpr size_t line_length = guid_text_length + 1 + 2 * recovery_key_bytes + 1;
constexpr size_t max_file_bytes = max_keys * line_length;

struct entry {
    GUID id;
    uint8_t key[recovery_key_bytes];
};
using entries = std::vector<entry, WQ_wiping_allocator<entry>>;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool hex_bytes(const char* text, size_t count, uint8_t* out)
{
    for (size_t i = 0; i < count; ++i) {
        int high = hex_digit(text[2 * i]);
        int low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

constexpr char hex_upper[] = "0123456789ABCDEF";

void guid_bytes(const GUID& id, uint8_t out[16])
{
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(id.Data1 >> (8 * i));
    out[4] = static_cast<uint8_t>(id.Data2);
    out[5] = static_cast<uint8_t>(id.Data2 >> 8);
    out[6] = static_cast<uint8_t>(id.Data3);
    out[7] = static_cast<uint8_t>(id.Data3 >> 8);
    std::memcpy(out + 8, id.Data4, 8);
}

// The entries of a file's text; ERROR_BADDB for one with any other line.
DWORD parse(const uint8_t* text, size_t size, entries& out)
{
    out.clear();
    if (size % line_length != 0 || size > max_file_bytes) return ERROR_BADDB;
    out.reserve(size / line_length);
    for (size_t at = 0; at < size; at += line_length) {
        const char* line = reinterpret_cast<const char*>(text + at);
        entry e{};
        if (!parse_guid(std::string(line, guid_text_length), e.id) || line[guid_text_length] != ' ' ||
            line[line_length - 1] != '\n' || !hex_bytes(line + guid_text_length + 1, recovery_key_bytes, e.key)) {
            WQ_secure_wipe(&e, sizeof e);
            out.clear();
            return ERROR_BADDB;
        }
        out.push_back(e);
        WQ_secure_wipe(&e, sizeof e);
    }
    return ERROR_SUCCESS;
}

// Reads the file; a missing file is an empty list.
DWORD load(const std::string& file, entries& out)
{
    out.clear();
    WQ_secure_bytes text(max_file_bytes);
    size_t size = 0;
    DWORD error = wq::platform::read_owner_file(file, text.data(), text.size(), size);
    if (error == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (error == ERROR_INSUFFICIENT_BUFFER) return ERROR_BADDB;
    if (error != ERROR_SUCCESS) return error;
    return parse(text.data(), size, out);
}

// The file's text for the entries, in the one form the file takes.
void format(const entries& keys, WQ_secure_bytes& text)
{
    text.clear();
    text.reserve(keys.size() * line_length);
    for (const entry& e : keys) {
        std::string id = format_guid(e.id);
        text.insert(text.end(), id.begin(), id.end());
        text.push_back(' ');
        for (uint8_t b : e.key) {
            text.push_back(static_cast<uint8_t>(hex_upper[b >> 4]));
            text.push_back(static_cast<uint8_t>(hex_upper[b & 15]));
        }
        text.push_back('\n');
    }
}

DWORD save(const std::string& file, const entries& keys)
{
    WQ_secure_bytes text;
    format(keys, text);
    return wq::platform::replace_owner_file(file, text.data(), text.size());
}

std::string folder_of(const std::string& file)
{
    std::string::size_type slash = file.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : file.substr(0, slash);
}

struct cipher_context_deleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

DWORD parse_recovery_key_text(const uint8_t* text, size_t size, size_t& keys, WQ_secure_bytes* canonical)
{
    entries parsed;
    keys = 0;
    DWORD error = parse(text, size, parsed);
    if (error != ERROR_SUCCESS) return error;
    keys = parsed.size();
    if (canonical) format(parsed, *canonical);
    return ERROR_SUCCESS;
}

std::string recovery_key_file()
{
    std::u16string configured;
    if (wq::platform::registry::read_string(wq::platform::registry::root_key::local_machine, settings_key,
                                            recovery_key_file_value, configured) == ERROR_SUCCESS &&
        !configured.empty() && configured.front() == u'/')
        return wq::platform::to_utf8(configured);
    std::string root = wq::platform::sandbox_root();
    if (!root.empty()) return root + "/drivercom/recovery-keys";
    return wq::platform::xdg_folder("XDG_DATA_HOME", "/.local/share") + "/wq/drivercom/recovery-keys";
}

bool parse_guid(const std::string& text, GUID& out)
{
    out = GUID{};
    if (text.size() != guid_text_length || text.front() != '{' || text.back() != '}') return false;
    uint8_t b[16];
    const size_t groups[5][2] = {{1, 4}, {10, 2}, {15, 2}, {20, 2}, {25, 6}};
    size_t filled = 0;
    for (const auto& g : groups) {
        if (!hex_bytes(text.data() + g[0], g[1], b + filled)) return false;
        filled += g[1];
    }
    if (text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-') return false;
    out.Data1 = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                static_cast<uint32_t>(b[2]) << 8 | b[3];
    out.Data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
    out.Data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
    std::memcpy(out.Data4, b + 8, 8);
    return true;
}

std::string format_guid(const GUID& id)
{
    char text[guid_text_length + 1];
    auto hex = [&](size_t at, uint64_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i) {
            text[at + static_cast<size_t>(i)] = hex_upper[value & 15];
            value >>= 4;
        }
    };
    text[0] = '{';
    hex(1, id.Data1, 8);
    text[9] = '-';
    hex(10, id.Data2, 4);
    text[14] = '-';
    hex(15, id.Data3, 4);
    text[19] = '-';
    hex(20, static_cast<uint64_t>(id.Data4[0]) << 8 | id.Data4[1], 4);
    text[24] = '-';
    uint64_t last = 0;
    for (int i = 2; i < 8; ++i) last = last << 8 | id.Data4[i];
    hex(25, last, 12);
    text[37] = '}';
    text[38] = 0;
    return text;
}

DWORD find_recovery_key(const std::string& file, const GUID& id, uint8_t key[recovery_key_bytes])
{
    entries keys;
    DWORD error = load(file, keys);
    if (error != ERROR_SUCCESS) return error;
    for (const entry& e : keys) {
        if (e.id == id) {
            std::memcpy(key, e.key, recovery_key_bytes);
            return ERROR_SUCCESS;
        }
    }
    return ERROR_NOT_FOUND;
}

DWORD add_recovery_key(const std::string& file, const GUID& id, bool& created)
{
    created = false;
    if (!wq::platform::ensure_private_folder(folder_of(file))) return ERROR_PATH_NOT_FOUND;
    wq::platform::owner_file_lock lock;
    DWORD error = lock.lock(file);
    if (error != ERROR_SUCCESS) return error;
    entries keys;
    error = load(file, keys);
    if (error != ERROR_SUCCESS) return error;
    for (const entry& e : keys)
        if (e.id == id) return ERROR_SUCCESS;
    if (keys.size() >= max_keys) return ERROR_DISK_FULL;
    entry fresh{};
    fresh.id = id;
    // XTS refuses a pair of equal halves; drawing them equal is all but impossible, but cheap to rule out.
    do {
        if (!wq::platform::os_random_bytes(fresh.key, sizeof fresh.key)) {
            WQ_secure_wipe(&fresh, sizeof fresh);
            return ERROR_CANTREAD;
        }
    } while (std::memcmp(fresh.key, fresh.key + 32, 32) == 0);
    keys.push_back(fresh);
    WQ_secure_wipe(&fresh, sizeof fresh);
    error = save(file, keys);
    created = error == ERROR_SUCCESS;
    return error;
}

DWORD remove_recovery_key(const std::string& file, const GUID& id)
{
    wq::platform::owner_file_lock lock;
    DWORD error = lock.lock(file);
    if (error != ERROR_SUCCESS) return error;
    entries keys;
    error = load(file, keys);
    if (error != ERROR_SUCCESS) return error;
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        if (it->id == id) {
            WQ_secure_wipe(&*it, sizeof *it);
            keys.erase(it);
            return save(file, keys);
        }
    }
    return ERROR_NOT_FOUND;
}

DWORD list_recovery_keys(const std::string& file, std::vector<GUID>& ids)
{
    ids.clear();
    entries keys;
    DWORD error = load(file, keys);
    if (error != ERROR_SUCCESS) return error;
    for (const entry& e : keys) ids.push_back(e.id);
    return ERROR_SUCCESS;
}

bool transform(const uint8_t key[recovery_key_bytes], const GUID& id, uint8_t* buffer, size_t length, bool encrypt)
{
    if (length == 0) return true;
    if (!buffer || length > max_buffer_bytes) return false;
    std::unique_ptr<EVP_CIPHER_CTX, cipher_context_deleter> context(EVP_CIPHER_CTX_new());
    if (!context) return false;
    uint8_t tweak[16];
    guid_bytes(id, tweak);
    bool xts = length >= 16;
    const EVP_CIPHER* cipher = xts ? EVP_aes_256_xts() : EVP_aes_256_ctr();
    if (EVP_CipherInit_ex(context.get(), cipher, nullptr, key, tweak, encrypt ? 1 : 0) != 1) return false;
    WQ_secure_bytes out(length + 32);
    int produced = 0;
    int finished = 0;
    bool ok = EVP_CipherUpdate(context.get(), out.data(), &produced, buffer, static_cast<int>(length)) == 1 &&
              EVP_CipherFinal_ex(context.get(), out.data() + produced, &finished) == 1 &&
              static_cast<size_t>(produced + finished) == length;
    if (ok) std::memcpy(buffer, out.data(), length);
    return ok;
}

}  // namespace yl_drivercom

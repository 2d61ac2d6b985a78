// The crypto library binding: settings, loading, the factory and the services.
#include "crypto/crypto_lib.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "crypto/builtin_hash.h"
#include "crypto/constants.h"
#include "crypto/nxk_exception.h"
#include "foundation/secure_memory.h"
#include "foundation/trace.h"
#include "platform/files.h"
#include "platform/modules.h"

namespace registry = wq::platform::registry;

namespace {

// Lock order: init_lock alone. It serialises initialisation and shutdown;
// the services read the factory without it once the initialised flag is set.
std::recursive_mutex init_lock;
// Kept through a shutdown, so a later initialisation takes its factory from the module already
// loaded.
wq::platform::module_handle library_module = nullptr;  // guarded by init_lock; never unloaded
// Stored with release and loaded with acquire, so a service that sees the pointer also sees the
// factory behind it fully set up.
std::atomic<NXKi_factory*> factory{nullptr};
std::atomic<bool> initialised_flag{false};
// Written before initialised_flag is set, so a service that finds the flag set reads the mode that
// belongs to this initialisation.
std::atomic<bool> fips_flag{false};

constexpr const char16_t* library_name = u"gvdcc64.dll";
constexpr const char16_t* fips_library_name = u"gvdccf64.dll";
// The iteration count for keys under a caller's salt. Keys under the fixed salt use
// password_key_iterations instead.
constexpr uint32_t free_salt_iterations = 100000;
// A digest from the library with fewer bytes than this is refused by message_digest.
constexpr uint32_t digest_minimum = 20;
// A library that never ends its algorithm list is not walked for ever.
constexpr uint32_t algorithm_walk_limit = 4096;
// Key contexts above this size are refused rather than allocated.
constexpr uint32_t key_context_limit = 1u << 20;

// The first service call initialises the binding. A failed attempt leaves the flag clear, so the
// next call tries again from the start.
bool ensure_initialised()
{
    return initialised_flag.load(std::memory_order_acquire) || Crypto_lib::init_crypto_lib();
}

// The password's UTF-16LE bytes, two per code unit, without the terminator.
WQ_secure_bytes utf16le(const char16_t* text)
{
    // Null gives the same empty bytes as an empty password.
    WQ_secure_bytes bytes;
    if (!text) return bytes;
    size_t units = 0;
    while (text[units]) ++units;
    bytes.resize(units * 2);
    for (size_t i = 0; i < units; ++i) {
        // The low byte goes first whatever the host's byte order: 0x20AC becomes AC 20, and the
        // letter A (0x0041) becomes 41 00. builtin_password_key builds its bytes in the same way.
        bytes[2 * i] = uint8_t(text[i]);
        bytes[2 * i + 1] = uint8_t(text[i] >> 8);
    }
    return bytes;
}

// An interface from the factory by its type name, checked to be of that type.
template <class T>
NXK_interface_ptr<T> get_interface(const char* type_name, const char* not_found_text)
{
    // Throws when no factory is set, so callers need to catch NXK_exception, as the services here
    // do. On success the returned pointer owns the instance.
    NXKi_factory* f = factory.load(std::memory_order_acquire);
    if (!f) throw NXK_invalid_parameter_exception();
    NXKi_instance* instance = f->create_instance(type_name, 0);
    if (!instance) throw NXK_interface_not_found_exception(not_found_text);
    const char* answered = instance->type_name();
    // The cast below is unchecked, so the instance must first name itself as the type asked for.
    // One that does not is released here, since no owning pointer holds it yet.
    if (!answered || std::strcmp(answered, type_name) != 0) {
        instance->release();
        throw NXK_initialization_exception();
    }
    return NXK_interface_ptr<T>(static_cast<T*>(instance));
}

// Algorithm 0x12 as the factory's algorithm list describes it. It is looked
// up once per factory and kept with the interface that listed it: walking
// the list for every buffer cost more than the cipher.
struct wq12_algorithm {
    // The factory this finding came from. find_wq12 compares it with the current factory and
    // searches again when they differ.
    NXKi_factory* owner = nullptr;
    NXK_interface_ptr<NXKi_crypto_disk_algs> algorithms;
    // Points at an entry that the algorithms interface handed out, which is why the two are kept
    // together.
    const NXK_algorithm_entry* entry = nullptr;
    // The size the algorithm states for its key context; key_context_storage::make checks it
    // before use.
    uint32_t context_size = 0;
    // Which finding this is: a new one, even at a freed one's address, has
    // another number.
    uint64_t generation = 0;
};
std::mutex wq12_lock;
wq12_algorithm* wq12_found = nullptr;  // guarded by wq12_lock
// The same pointer as wq12_found, published for readers that do not take wq12_lock.
std::atomic<const wq12_algorithm*> wq12_current{nullptr};

// Called by the shutdown before the factory is released, because the finding holds an interface
// that came from that factory.
void forget_wq12()
{
    std::lock_guard<std::mutex> lock(wq12_lock);
    // The published pointer is cleared before the object is deleted, so a later lookup cannot pick
    // up a freed finding.
    wq12_current.store(nullptr, std::memory_order_release);
    delete wq12_found;
    wq12_found = nullptr;
}

// The entry with its crypt operation, or null (traced as the crypt reports).
const wq12_algorithm* find_wq12(const char16_t* source)
{
    NXKi_factory* f = factory.load(std::memory_order_acquire);
    // The usual path takes no lock: one atomic load and a comparison of the owner. The mutex is
    // reached only when nothing has been found yet or the factory has changed.
    const wq12_algorithm* current = wq12_current.load(std::memory_order_acquire);
    if (current && current->owner == f) return current;
    std::lock_guard<std::mutex> lock(wq12_lock);
    // Tested again under the lock, since another thread may have finished the search while this
    // one waited.
    if (wq12_found && wq12_found->owner == f) return wq12_found;
    static uint64_t findings = 0;  // guarded by wq12_lock
    auto found = std::make_unique<wq12_algorithm>();
    found->owner = f;
    // The increment comes first, so the first finding is number 1 and 0 stays free to mean "not
    // set" in Crypto_lib_key. A search that fails also uses up a number, which does no harm
    // because only equality matters.
    found->generation = ++findings;
    try {
        // No text is passed for the exception because the handler below traces its own line and
        // does not read it.
        found->algorithms = get_interface<NXKi_crypto_disk_algs>(NXK_disk_algs_type, nullptr);
    } catch (const NXK_exception&) {
        trace(source, u"Failed to get RUVi_crypto_disk_algs interface\n");
        return nullptr;
    }
    NXK_algorithm_information information;
    for (uint32_t index = 0; index < algorithm_walk_limit; ++index) {
        const NXK_algorithm_entry* entry = nullptr;
        // Zero ends the list. If that or the walk limit is reached without a match, entry stays
        // null and the test after the loop reports it.
        if (found->algorithms->algorithm(index, &entry) == 0) break;
        if (!entry || !entry->describe) continue;
        // Cleared for each entry, so an entry that fills in only part of the block is not matched
        // by the id left from the one before.
        std::memset(information.bytes, 0, sizeof information.bytes);
        entry->describe(&information);
        if (information.get(NXK_algorithm_information::id_offset) == NXK_algorithm_wq12) {
            found->entry = entry;
            break;
        }
    }
    if (!found->entry) {
        trace(source, u"Did not find algorithm with ID=0x%02x \n", NXK_algorithm_wq12);
        return nullptr;
    }
    // The entry may exist without the crypt operation. This is tested once here, so run_crypt can
    // call crypt without testing it.
    if (!found->entry->crypt) {
        trace(source, u"Extended TULO crypto APIs not supported by this DLL\n");
        return nullptr;
    }
    found->context_size = information.get(NXK_algorithm_information::context_size_offset);
    // The old finding is replaced only after the new one is complete. Until this point found owns
    // the new one, so each early return above frees it and its interface.
    delete wq12_found;
    wq12_found = found.release();
    wq12_current.store(wq12_found, std::memory_order_release);
    return wq12_found;
}

}  // namespace

// Looks under the local machine root; a null subkey is passed on as the empty text. Returns
// whether the key was opened, with the outcome traced.
bool Crypto_lib::open_key(const char16_t* subkey, DWORD access_mask, registry::key& out)
{
    const DWORD rc = registry::open_key(registry::root_key::local_machine, subkey ? subkey : u"",
                                        access_mask, out);
    if (rc == ERROR_SUCCESS) {
        trace(u"Crypto_lib::open_key", u"Got the key.\n");
        return true;
    }
    trace(u"Crypto_lib::open_key", u"key is not present.\n");
    return false;
}

// Gives a string value as it stands and a DWORD value as decimal text, so callers compare text in
// both cases. Other types are refused, and out is written only on success.
bool Crypto_lib::get_key_value(const char16_t* subkey, const char16_t* value_name, DWORD access_mask,
                               WQ_string& out)
{
    constexpr const char16_t* source = u"Crypto_lib::get_key_value";
    registry::key key;
    open_key(subkey, access_mask, key);
    const std::u16string_view name = value_name ? value_name : u"";
    DWORD type = 0, size = 0;
    // The result of open_key is not tested above; a key that did not open is turned into "not
    // found" here. This first query has no buffer and asks only for the type and size.
    DWORD rc = key.is_open() ? key.query_value(name, &type, nullptr, &size) : ERROR_FILE_NOT_FOUND;
    if (rc != ERROR_SUCCESS) {
        trace(source, u"No key found.\n");
        return false;
    }
    if (type == registry::REG_SZ) {
        // Two characters more than the value holds and zero-filled, so the
        // text ends even when the stored value has no terminator.
        std::vector<char16_t> buffer(size / 2 + 1 + 2, u'\0');
        // The size from the first query goes in as the capacity. For a value of 10 bytes the
        // buffer has 8 characters, so at least 3 zeros follow the value's 5.
        DWORD got = size;
        rc = key.query_value(name, &type, buffer.data(), &got);
        if (rc != ERROR_SUCCESS) {
            trace(source, u"Failed to get the reg value.\n");
            trace_error(source, rc);
            return false;
        }
        out = WQ_string(buffer.data());
        return true;
    }
    if (type == registry::REG_DWORD) {
        DWORD value = 0, got = sizeof value;
        rc = key.query_value(name, &type, &value, &got);
        if (rc != ERROR_SUCCESS) {
            trace(source, u"Failed to get the reg value.\n");
            trace_error(source, rc);
            return false;
        }
        // A DWORD of 1 becomes the text "1", which is what the FipsMode test compares with.
        out = WQ_stringf(u"%lu", value);
        return true;
    }
    trace(source, u"Value type %lu is not read.\n", type);
    return false;
}

// Reads the mode, then the directory, checks that the library file exists and loads it through
// init_crypto. The mode must come first because it selects the file name. The initialised flag is
// set only after all of this has succeeded.
bool Crypto_lib::init_crypto_lib()
{
    constexpr const char16_t* source = u"Crypto_lib::init_crypto_lib";
    std::lock_guard<std::recursive_mutex> lock(init_lock);
    // Another thread may have finished while this one waited.
    if (initialised_flag.load(std::memory_order_acquire)) return true;

    WQ_string fips_text;
    // An absent or unreadable FipsMode is not an error and means non-FIPS mode, whereas an absent
    // InstallDir below ends the initialisation.
    if (!get_key_value(settings_key, u"FipsMode", settings_access, fips_text)) {
        trace(source, u"This means TULO is in non FIPS mode\n");
        fips_flag.store(false);
    } else {
        // Only the exact text "1" turns FIPS mode on; "01" or "true" leaves it off.
        fips_flag.store(fips_text.equals(u"1"));
    }
    WQ_string install_dir;
    if (!get_key_value(settings_key, u"InstallDir", settings_access, install_dir)) return false;

    // An InstallDir of C:\App gives C:\App\gvdcc64.dll, or C:\App\gvdccf64.dll in FIPS mode. The
    // separator is added without looking at how the directory ends.
    const WQ_string path =
        install_dir + WQ_string(u"\\") + WQ_string(fips_flag.load() ? fips_library_name : library_name);
    // The existence check looks at the file the loader will open.
    const std::u16string file = wq::platform::module_file_path(path.get_text());
    if (wq::platform::get_file_attributes(file) == wq::platform::INVALID_FILE_ATTRIBUTES) {
        trace(source, u"No crypto library at '%s'.\n", path.get_text());
        return false;
    }
    const bool ok = init_crypto(path.get_text());
    initialised_flag.store(ok, std::memory_order_release);
    return ok;
}

// Loads the library if needed, finds its entry point and creates the factory. It does not set
// initialised_flag; init_crypto_lib does that from the result.
bool Crypto_lib::init_crypto(const char16_t* library_path)
{
    constexpr const char16_t* source = u"Crypto_lib::init_crypto";
    // init_crypto_lib already holds this lock when it calls here, and the handler below enters
    // shutdown_system_factory, which takes it again. The mutex has to be recursive for that.
    std::lock_guard<std::recursive_mutex> lock(init_lock);
    // The path matters only for the first successful load; with a module already held it is not
    // used.
    if (!library_module) {
        library_module = wq::platform::load_library(library_path ? library_path : u"");
        if (!library_module) {
            trace(source, u"Failed to load the crypto library");
            return false;
        }
    }
    auto entry = reinterpret_cast<NXK_create_interface_factory_fn>(
        wq::platform::get_proc_address(library_module, NXK_factory_entry_name));
    if (!entry) {
        trace(source, u"Failed to get the factory procaddress");
        return false;
    }
    // One factory per process: a second call keeps the one it has.
    if (factory.load(std::memory_order_acquire)) return true;
    try {
        NXKi_factory* created = entry();
        if (!created) {
            trace(source, u"Failed to get crypto factory");
            return false;
        }
        factory.store(created, std::memory_order_release);
        return true;
    } catch (const NXK_exception& e) {
        trace(source, u"%hs\n", e.what());
        // The factory is still null at this point, so the shutdown has nothing to release and only
        // resets the pointer and the flag.
        shutdown_system_factory();
        trace(source, u"Failed to initialize crypto library");
        return false;
    }
}

// Drops the cached algorithm, then shuts the factory down and releases it. The module stays
// loaded, and the next service call initialises the binding again.
void Crypto_lib::shutdown_system_factory()
{
    std::lock_guard<std::recursive_mutex> lock(init_lock);
    if (NXKi_factory* f = factory.load(std::memory_order_acquire)) {
        forget_wq12();
        try {
            f->shutdown();
            f->release();
        } catch (const NXK_exception& e) {
            trace(u"Crypto_lib::shutdown_system_factory", u"%hs\n", e.what());
            return;
        }
    }
    factory.store(nullptr, std::memory_order_release);
    initialised_flag.store(false, std::memory_order_release);
}

// Chooses between three ways to a 32-byte key. The fixed salt goes to the library in FIPS mode and
// to the built-in derivation otherwise; a caller's salt goes to the library in both modes. With
// fixed_salt set, salt and salt_length are ignored.
bool Crypto_lib::generate_password_key(const char16_t* password, const uint8_t* salt,
                                       size_t salt_length, uint8_t key[32], bool fixed_salt)
{
    // Must run before fips_flag is read below, since initialisation is what sets that flag.
    if (!ensure_initialised()) return false;
    if (!key) {
        trace(u"Crypto_lib::generate_password_key", u"Invalid parameter.\n");
        return false;
    }
    if (fixed_salt && fips_flag.load()) {
        // generate_hash reports the library's result word here; this caller needs only the
        // returned success and drops it.
        uint32_t result = 0;
        return generate_hash(password, password_key_iterations, fixed_salt_constant, fixed_salt_length,
                             password_key_length, &result, key);
    }
    if (fixed_salt) {
        trace(u"Crypto_lib::generate_password_key",
              u"Calling wqencryption api to generate the password.\n");
        return builtin_password_key(password, key);
    }
    return generate_password(password, salt, salt_length, key, free_salt_iterations);
}

bool Crypto_lib::generate_password(const char16_t* password, const uint8_t* salt, size_t salt_length,
                                   uint8_t key[32], uint32_t iterations)
{
    // The library's block holds 32 salt bytes: a longer salt gives its first
    // 32, a shorter one is handed over as it is and zero-padded.
    const size_t used = salt_length < NXK_pkcs5_parameters::salt_size ? salt_length : NXK_pkcs5_parameters::salt_size;
    uint32_t result = 0;
    return generate_hash(password, iterations, salt, used, password_key_length, &result, key);
}

// Fills the library's parameter block, has the generator derive into it and copies the key out.
// key is written only on success, while result, which may be null, receives the library's word
// even when the derivation fails.
bool Crypto_lib::generate_hash(const char16_t* password, uint32_t iterations, const uint8_t* salt,
                               size_t salt_length, size_t key_length, uint32_t* result,
                               uint8_t* key)
{
    constexpr const char16_t* source = u"Crypto_lib::generate_hash";
    if (!ensure_initialised()) return false;
    // The parameter block has room for 32 salt bytes and 512 key bytes.
    if ((salt_length && !salt) || salt_length > NXK_pkcs5_parameters::salt_size || !key ||
        key_length == 0 || key_length > NXK_pkcs5_parameters::key_capacity) {
        trace(source, u"Invalid salt or key length.\n");
        return false;
    }
    // The block will hold the salt and the derived key. It is declared outside the try so that its
    // destructor wipes it on each way out, including after an exception.
    struct wiped_block : NXK_pkcs5_parameters {
        wiped_block() { std::memset(bytes, 0, sizeof bytes); }
        ~wiped_block() { WQ_secure_wipe(bytes, sizeof bytes); }
    } block;
    try {
        auto buffer = get_interface<NXKi_buffer>(NXK_buffer_type, "Can't find NXKi_buffer");
        auto generator = get_interface<NXKi_crypto_pkcs5_hash_gen>(
            NXK_pkcs5_hash_gen_type, "Can't find NXKi_crypto_pkcs5_hash_gen");
        const WQ_secure_bytes bytes = utf16le(password);
        // The buffer takes a 32-bit length, so the size is tested before the cast could cut it
        // short.
        if (bytes.size() > UINT32_MAX ||
            buffer->set(bytes.data(), uint32_t(bytes.size())) != 0) {
            trace(source, u"Failed to hand the password to the library.\n");
            return false;
        }
        // The block was zeroed on construction, so a short salt is followed by zeros. memcpy is
        // skipped for length 0, where salt may be null.
        if (salt_length) std::memcpy(block.bytes + NXK_pkcs5_parameters::salt_offset, salt, salt_length);
        block.put(NXK_pkcs5_parameters::iterations_offset, iterations);
        block.put(NXK_pkcs5_parameters::key_length_offset, uint32_t(key_length));
        const uint32_t status = generator->derive(buffer.get(), &block);
        // Read before the status is tested, so that the caller can have the word for a failed
        // derivation too.
        const uint32_t word = block.get(NXK_pkcs5_parameters::result_offset);
        if (result) *result = word;
        if (status != 0) {
            trace(source, u"The library failed to derive the key (rc=%08x).\n", status);
            return false;
        }
        std::memcpy(key, block.bytes + NXK_pkcs5_parameters::key_offset, key_length);
        return true;
    } catch (const NXK_exception& e) {
        trace(source, u"%hs\n", e.what());
        return false;
    }
}

namespace {

// The buffer cipher's answer as lib_encrypt_buffer (direction 0) and
// lib_decrypt_buffer (1) give it: the binding initialised first (failing
// quietly), then crypt, whose failure gets the service's own line.
template <typename Crypt>
bool buffer_cipher(int direction, Crypt&& crypt)
{
    // The services call this before crypt although crypt checks again: a failed initialisation
    // thus returns without the "Failed to perform" line.
    if (!ensure_initialised()) return false;
    if (crypt()) return true;
    if (direction == 0)
        trace(u"Crypto_lib::lib_encrypt_buffer", u"Failed to perform encryption\n");
    else
        trace(u"Crypto_lib::lib_decrypt_buffer", u"Failed to perform decryption\n");
    return false;
}

}  // namespace

// Encrypts in place: the buffer's content is replaced and its length stays as it is. The key is
// set into a new context on each call; Crypto_lib_key avoids that for repeated use of one key.
bool Crypto_lib::lib_encrypt_buffer(const uint8_t key[32], const uint8_t iv[32], uint8_t* buffer,
                                    size_t length)
{
    return buffer_cipher(0, [&] { return nxkm_crypt(0, key, 32, iv, 32, buffer, length); });
}

// The counterpart of lib_encrypt_buffer with direction 1, also in place and with the same 32-byte
// key and value sizes.
bool Crypto_lib::lib_decrypt_buffer(const uint8_t key[32], const uint8_t iv[32], uint8_t* buffer,
                                    size_t length)
{
    return buffer_cipher(1, [&] { return nxkm_crypt(1, key, 32, iv, 32, buffer, length); });
}

namespace {

// A key context of the library's size: on the stack when it fits (the
// usual case), else on the heap; wiped either way when it goes.
class key_context_storage {
 public:
    key_context_storage() = default;
    // Copying is ruled out because data_ may point into the object's own small_, and a copy would
    // point into the other object.
    key_context_storage(const key_context_storage&) = delete;
    key_context_storage& operator=(const key_context_storage&) = delete;
    ~key_context_storage() { clear(); }

    // Room for size bytes, zero-filled; false (traced) when it cannot be had.
    bool make(const char16_t* source, uint32_t size)
    {
        // Any earlier context is wiped first, so the object can be used again for a new key and is
        // empty if this call fails.
        clear();
        // The size comes from the library. Zero is refused along with anything above the limit of
        // 1048576 bytes.
        if (size == 0 || size > key_context_limit) {
            trace(source, u"Failed to allocate key context");
            return false;
        }
        // Sizes up to 1024 bytes use the member array; 1025 and more go to the heap.
        if (size <= sizeof small_) {
            std::memset(small_, 0, size);
            data_ = small_;
        } else {
            try {
                large_.assign(size, 0);
            } catch (const std::bad_alloc&) {
                trace(source, u"Failed to allocate key context");
                return false;
            }
            data_ = large_.data();
        }
        size_ = size;
        return true;
    }
    void clear()
    {
        // Only the size_ bytes that were in use are wiped. With no context data_ is null, so the
        // array is left alone.
        if (data_ == small_) WQ_secure_wipe(small_, size_);
        large_.clear();
        large_.shrink_to_fit();
        data_ = nullptr;
        size_ = 0;
    }
    uint8_t* data() { return data_; }
    uint32_t size() const { return size_; }

 private:
    // Left uninitialised on construction; make zeroes just the part it hands out. The alignment of
    // 16 applies to this array.
    alignas(16) uint8_t small_[1024];
    WQ_secure_bytes large_;
    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
};

// The checks shared by the one-off crypt and Crypto_lib_key. A null buffer is accepted only with
// length 0, and both lengths must fit the 32-bit arguments that run_crypt casts them to. The key
// is checked by each caller itself.
bool valid_crypt_arguments(int direction, const uint8_t* iv, size_t iv_length, const uint8_t* buffer, size_t length)
{
    return iv && (!length || buffer) && iv_length <= UINT32_MAX && length <= UINT32_MAX &&
           (direction == 0 || direction == 1);
}

// Sets the key into a fresh context of the algorithm; false (traced) when
// the library refuses.
bool set_key_context(const char16_t* source, const wq12_algorithm& algorithm, const uint8_t* key,
                     size_t key_length, key_context_storage& context)
{
    if (!context.make(source, algorithm.context_size)) return false;
    // An entry without this operation is reported with a made-up code of ffffffff, in the same
    // form as a refusal by the library.
    if (!algorithm.entry->set_key) {
        trace(source, u"Failed to set key context (rc=%08x) \n", 0xffffffffu);
        return false;
    }
    const uint32_t rc = algorithm.entry->set_key(uint32_t(key_length), key, context.size(), context.data());
    if (rc != 0) {
        trace(source, u"Failed to set key context (rc=%08x) \n", rc);
        return false;
    }
    return true;
}

bool run_crypt(const char16_t* source, const wq12_algorithm& algorithm, key_context_storage& context, int direction,
               const uint8_t* iv, size_t iv_length, uint8_t* buffer, size_t length)
{
    // The library's flag runs the other way from ours: direction 0 (encrypt) is passed as 1 and
    // direction 1 (decrypt) as 0. The buffer is given as both input and output, which is what
    // makes the operation work in place.
    const uint32_t rc = algorithm.entry->crypt(direction == 0 ? 1 : 0, context.data(), uint32_t(iv_length), iv,
                                               uint32_t(length), 1, buffer, buffer, 0);
    if (rc != 0) {
        trace(source, u"Failed to encrypt (rc=%08x) \n", rc);
        return false;
    }
    return true;
}

}  // namespace

// The one-off form: it checks the arguments, finds the algorithm, sets the key into a local
// context and runs the cipher once. The context is wiped on return.
bool Crypto_lib::nxkm_crypt(int direction, const uint8_t* key, size_t key_length, const uint8_t* iv,
                            size_t iv_length, uint8_t* buffer, size_t length)
{
    constexpr const char16_t* source = u"Crypto_lib::nxkm_crypt";
    if (!ensure_initialised()) return false;
    if (!key || key_length > UINT32_MAX || !valid_crypt_arguments(direction, iv, iv_length, buffer, length)) {
        trace(source, u"Invalid parameter.\n");
        return false;
    }
    const wq12_algorithm* algorithm = find_wq12(source);
    if (!algorithm) return false;
    key_context_storage context;
    // The order matters: run_crypt needs a context with its key set, and the && skips it when
    // setting the key has failed.
    return set_key_context(source, *algorithm, key, key_length, context) &&
           run_crypt(source, *algorithm, context, direction, iv, iv_length, buffer, length);
}

// ---- Crypto_lib_key -------------------------------------------------------------

struct Crypto_lib_key::state {
    // The key is kept beside the context because it has to be set again when the algorithm's
    // finding changes.
    WQ_secure_bytes key;
    // The finding of the algorithm the context was set under (0: not set),
    // so that a library loaded again in between gets the key set anew.
    uint64_t generation = 0;
    key_context_storage context;
};

Crypto_lib_key::Crypto_lib_key(const uint8_t key[32]) : state_(std::make_unique<state>())
{
    // A null key is kept as none, so each call is refused as nxkm_crypt refuses it.
    if (key) state_->key.assign(key, key + 32);
}

Crypto_lib_key::~Crypto_lib_key() = default;

// Like nxkm_crypt, but the context stays in state_ between calls, so the key is set only on first
// use and after the library's factory was replaced. Calls change that shared state without a lock,
// so one object must not be used by two threads at once.
bool Crypto_lib_key::crypt(int direction, const uint8_t iv[32], uint8_t* buffer, size_t length)
{
    constexpr const char16_t* source = u"Crypto_lib::nxkm_crypt";
    if (!ensure_initialised()) return false;
    // An empty key is the mark the constructor leaves for a null one.
    if (state_->key.empty() || !valid_crypt_arguments(direction, iv, 32, buffer, length)) {
        trace(source, u"Invalid parameter.\n");
        return false;
    }
    const wq12_algorithm* algorithm = find_wq12(source);
    if (!algorithm) return false;
    if (state_->generation != algorithm->generation) {
        // Reset before the key is set: make wipes the old context, so if setting fails the number
        // must not claim a usable one. The next call then tries again.
        state_->generation = 0;
        if (!set_key_context(source, *algorithm, state_->key.data(), state_->key.size(), state_->context))
            return false;
        // Recorded only after success. With generation 0 at the start and findings numbered from
        // 1, the first call always sets the key.
        state_->generation = algorithm->generation;
    }
    return run_crypt(source, *algorithm, state_->context, direction, iv, 32, buffer, length);
}

// Goes through buffer_cipher like lib_encrypt_buffer, so failures are traced with the same service
// line.
bool Crypto_lib_key::encrypt(const uint8_t iv[32], uint8_t* buffer, size_t length)
{
    return buffer_cipher(0, [&] { return crypt(0, iv, buffer, length); });
}

bool Crypto_lib_key::decrypt(const uint8_t iv[32], uint8_t* buffer, size_t length)
{
    return buffer_cipher(1, [&] { return crypt(1, iv, buffer, length); });
}

// The digest's length depends on the mode: 20 bytes of SHA-1 outside FIPS mode, and in FIPS mode
// what the library returns for SHA256. Callers should therefore take the size from digest_length,
// which may be null if they do not need it.
std::unique_ptr<uint8_t[]> Crypto_lib::message_digest(const void* bytes, size_t length,
                                                      size_t* digest_length)
{
    constexpr const char16_t* source = u"Crypto_lib::message_digest";
    // Set to zero at once, so each failing return leaves a length of 0 beside the null pointer.
    if (digest_length) *digest_length = 0;
    if (!ensure_initialised()) return nullptr;
    // Null with length 0 is accepted and gives the digest of empty data.
    if (length && !bytes) {
        trace(source, u"Invalid parameter.\n");
        return nullptr;
    }
    if (!fips_flag.load()) {
        trace(source, u"Calling wqencryption api to get the message digest.\n");
        auto digest = builtin_message_digest(bytes, length);
        if (digest && digest_length) *digest_length = 20;
        return digest;
    }
    try {
        auto generator = get_interface<NXKi_crypto_digest_gen>(NXK_digest_gen_type,
                                                               "Can't find NXKi_crypto_digest_gen");
        auto input = get_interface<NXKi_buffer>(NXK_buffer_type, "Can't find NXKi_buffer");
        auto output = get_interface<NXKi_buffer>(NXK_buffer_type, "Can't find NXKi_buffer");
        // The length test comes first in the condition, so a length over 32 bits is never cut down
        // and handed over.
        if (length > UINT32_MAX || input->set(bytes, uint32_t(length)) != 0) {
            trace(source, u"Failed to hand the data to the library.\n");
            return nullptr;
        }
        const uint32_t status = generator->digest(input.get(), output.get(), "SHA256");
        const uint32_t size = output->size();
        const uint8_t* data = output->data();
        // A good status alone is not enough: the output must also have at least 20 bytes and a
        // data pointer before anything is copied.
        if (status != 0 || size < digest_minimum || !data) {
            trace(source, u"The library gave no digest (rc=%08x, %lu bytes).\n", status, size);
            return nullptr;
        }
        // The data belongs to the output buffer, which is released on return, so the caller gets a
        // copy.
        std::unique_ptr<uint8_t[]> digest(new uint8_t[size]);
        std::memcpy(digest.get(), data, size);
        if (digest_length) *digest_length = size;
        return digest;
    } catch (const NXK_exception& e) {
        trace(source, u"%hs\n", e.what());
        return nullptr;
    }
}

// Reports the mode found by the last initialisation and does not start one, so before the first
// service call it answers false.
bool Crypto_lib::fips_mode() { return fips_flag.load(); }

// Also without side effects: it tells whether the binding is ready now, and turns false again
// after a completed shutdown.
bool Crypto_lib::initialised() { return initialised_flag.load(std::memory_order_acquire); }

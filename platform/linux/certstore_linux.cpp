// Linux side of platform/certstore.h: provider contexts, the user's store
// folders, certificate and CRL contexts, searches, CRL look-ups, reason-code
// text and validity. Messages are in certstore_message_linux.cpp, the tools'
// calls in certstore_admin_linux.cpp. Only platform/linux may include system
// headers; OpenSSL stays in the certstore files.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "platform/drives.h"
#include "platform/error.h"
#include "platform/linux/certstore_internal.h"
#include "platform/linux/host_path.h"
#include "platform/linux/sys_calls.h"
#include "platform/linux/wiped_bytes.h"
#include "platform/process.h"
#include "platform/text.h"

namespace wq::platform {

namespace certstore_detail {

namespace {

// Certificates, CRLs and keys larger than this are not read.
constexpr uint64_t max_object_file = 1u << 20;

// The folder below the user's application data that holds the stores.
constexpr const char* stores_parents[] = {"Microsoft", "SystemCertificates"};

// Handles given out; a handle not in these sets is ERROR_INVALID_HANDLE.
std::mutex handles_lock;
// Provider handles are plain numbers with no object behind them. A handle counts as open exactly
// while it is in this set, and handles_lock guards the set, the counter and the store set below.
std::set<HCRYPTPROV> providers;
// Starts at 1 because CryptAcquireContextW writes 0 for a failed call. The count only goes up, so
// a released number is not handed out again and an old handle stays unknown.
HCRYPTPROV next_provider = 1;

// Holds one reference to each context it lists and gives them back when it is destroyed. A context
// that a caller has duplicated outlives the handle, and its own shared_ptr keeps the folder
// descriptor open for key look-ups.
struct store_handle {
    std::shared_ptr<store_folder> folder;
    std::vector<PCCERT_CONTEXT> certificates;
    std::vector<PCCRL_CONTEXT> crls;
    ~store_handle()
    {
        for (PCCERT_CONTEXT c : certificates) CertFreeCertificateContext(c);
        for (PCCRL_CONTEXT c : crls) CertFreeCRLContext(c);
    }
};
// The HCERTSTORE a caller holds is the address of one of these objects, so membership here is
// checked before the pointer is used.
std::set<store_handle*> stores;

// Compares the handle only as an address and never reads through it, so a closed or invented
// handle gives null. The lock ends with this call, so the caller must keep the store open while it
// uses the result.
store_handle* find_store(HCERTSTORE store)
{
    std::lock_guard<std::mutex> hold(handles_lock);
    auto found = stores.find(static_cast<store_handle*>(store));
    return found == stores.end() ? nullptr : *found;
}

// Changes only A to Z, whatever the locale. Bytes of multi-byte UTF-8 characters pass through
// unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool ends_with_ignoring_case(std::string_view name, std::string_view suffix)
{
    // The name must be longer than the suffix, so "a.CRT" matches ".crt" but a file called just
    // ".crt" does not. A matching name therefore has something in front of its extension.
    return name.size() > suffix.size() && same_ignoring_case(name.substr(name.size() - suffix.size()), suffix);
}

// Opens a folder below dir without following a link; creates it owner-only.
DWORD open_child_folder(int dir, const std::string& name, bool create, unique_fd& out)
{
    // The first pass tries to open. If the folder is missing and may be created, it is made and
    // the second pass opens it. The second pass returns whether it succeeds or not, so the loop
    // never ends by running out.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = retry_eintr([&] {
            return syscalls().open_beneath(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        });
        if (fd >= 0) {
            out.reset(fd);
            return ERROR_SUCCESS;
        }
        // ELOOP means the name is a link that may not be followed, which is answered as denied
        // access rather than as a missing folder.
        if (errno != ENOENT || !create || attempt > 0) return errno == ELOOP ? ERROR_ACCESS_DENIED : error_from_errno(errno);
        // EEXIST is no failure here: another process may have made the folder since the open, and
        // the second pass then opens that one.
        if (syscalls().mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return error_from_errno(errno);
    }
    return ERROR_PATH_NOT_FOUND;
}

// Integer bytes as CryptoAPI keeps them: the encoded content octets,
// least significant first.
std::vector<BYTE> capi_integer(const ASN1_INTEGER* value)
{
    // Encodes the number as DER, cuts off the tag and length, and reverses the rest. For example
    // 256 is 02 02 01 00, its content is 01 00, and the result is 00 01. A sign byte stays in: 128
    // has the content 00 80 and gives 80 00.
    int length = i2d_ASN1_INTEGER(value, nullptr);
    // A usable encoding has a tag, a length and at least one content byte. Anything shorter,
    // including an error result, gives an empty vector.
    if (length <= 2) return {};
    std::vector<BYTE> der(static_cast<size_t>(length));
    unsigned char* at = der.data();
    i2d_ASN1_INTEGER(value, &at);
    size_t offset = 2;
    // In the long form the low seven bits of this byte count the length bytes that follow. With
    // 128 content bytes the header is 02 81 80, so the content starts at 2 + 1 = 3.
    if (der[1] & 0x80) offset += der[1] & 0x7f;
    if (offset > der.size()) return {};
    std::vector<BYTE> bytes(der.begin() + static_cast<long>(offset), der.end());
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// An integer blob without the redundant sign bytes CertCompareIntegerBlob ignores.
std::vector<BYTE> normal_integer(const CRYPT_INTEGER_BLOB& blob)
{
    // A null pointer is taken as no bytes, whatever the size field says.
    std::vector<BYTE> bytes(blob.pbData, blob.pbData + (blob.pbData ? blob.cbData : 0));
    // Stops at one byte, so zero keeps its single 00 and does not become empty.
    while (bytes.size() > 1) {
        BYTE top = bytes.back(), next = bytes[bytes.size() - 2];
        // The last byte is the most significant one, and it is redundant only when it repeats the
        // sign bit of the byte below it. So 05 00 becomes 05 and FF FF becomes FF, but 80 00
        // stays, since 80 alone would be -128 instead of 128.
        if ((top == 0x00 && !(next & 0x80)) || (top == 0xff && (next & 0x80)))
            bytes.pop_back();
        else
            break;
    }
    return bytes;
}

bool same_blob(const CRYPT_INTEGER_BLOB& a, const CRYPT_INTEGER_BLOB& b)
{
    if (a.cbData != b.cbData) return false;
    // Two empty blobs are equal, and testing that first keeps their null pointers away from
    // memcmp.
    return a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0;
}

// Calls an OpenSSL i2d function twice, first for the length and then to write. The cast is there
// because some of these functions take a non-const object. A failed encoding gives an empty
// vector.
template <class T, class F>
std::vector<BYTE> encoded(const T* object, F encode)
{
    int length = encode(const_cast<T*>(object), nullptr);
    if (length <= 0) return {};
    std::vector<BYTE> bytes(static_cast<size_t>(length));
    // The encoder moves this pointer past what it wrote, so it gets a copy and not the vector's
    // own pointer.
    unsigned char* at = bytes.data();
    encode(const_cast<T*>(object), &at);
    return bytes;
}

std::string object_id_text(const ASN1_OBJECT* object)
{
    char buffer[128];
    // The final 1 asks for the dotted number instead of a name, which is the form that
    // CertFindExtension compares. The result is the length the whole text needs, so an identifier
    // that does not fit becomes an empty string instead of a shortened, different one.
    int length = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    return length > 0 && static_cast<size_t>(length) < sizeof buffer ? std::string(buffer) : std::string();
}

// Copies an OpenSSL extension list into the arena and points count and array at the copy. A
// missing or empty list gives 0 and null.
void fill_extensions(arena& storage, const STACK_OF(X509_EXTENSION) * list, DWORD& count, CERT_EXTENSION*& array)
{
    count = 0;
    array = nullptr;
    int n = list ? sk_X509_EXTENSION_num(list) : 0;
    if (n <= 0) return;
    // The list belongs to the arena from the start, and lists added later do not move it because
    // the deque grows without moving its elements.
    std::vector<CERT_EXTENSION>& out = storage.extension_lists.emplace_back();
    for (int i = 0; i < n; ++i) {
        X509_EXTENSION* e = sk_X509_EXTENSION_value(list, i);
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(e);
        CERT_EXTENSION x{};
        x.pszObjId = storage.text(object_id_text(X509_EXTENSION_get_object(e)));
        x.fCritical = X509_EXTENSION_get_critical(e) ? 1 : 0;
        x.Value = storage.blob(std::vector<BYTE>(ASN1_STRING_get0_data(data),
                                                 ASN1_STRING_get0_data(data) + ASN1_STRING_length(data)));
        out.push_back(x);
    }
    count = static_cast<DWORD>(out.size());
    // Taken after the last push_back, because a growing vector moves its elements and would leave
    // an earlier pointer dangling.
    array = out.data();
}

// Fills in only the object identifier. The algorithm's parameters stay empty in the result.
CRYPT_ALGORITHM_IDENTIFIER algorithm_of(arena& storage, const X509_ALGOR* algorithm)
{
    CRYPT_ALGORITHM_IDENTIFIER out{};
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    out.pszObjId = storage.text(object ? object_id_text(object) : std::string());
    return out;
}

// Handed to the PEM readers in place of OpenSSL's default callback, which would prompt on the
// terminal. The -1 makes the read of an encrypted object fail at once.
int no_password(char*, int, int, void*) { return -1; }

// Reads a file of a store folder whole; the final component is never followed.
DWORD read_store_file(int dir, const std::string& name, detail::wiped_bytes& out, struct stat* st_out = nullptr)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. What kind of
    // file it is gets checked afterwards on the open descriptor, so the check and the read concern
    // the same file.
    int fd = retry_eintr([&] {
        return syscalls().open_beneath(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    });
    if (fd < 0) return errno == ELOOP ? ERROR_ACCESS_DENIED : error_from_errno(errno);
    unique_fd file(fd);
    struct stat st {};
    if (syscalls().fstat(file.get(), &st) != 0) return error_from_errno(errno);
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    // Describes the very file that is read, which lets load_private_key judge owner and mode
    // without looking the name up again.
    if (st_out) *st_out = st;
    if (static_cast<uint64_t>(st.st_size) > max_object_file) return ERROR_FILE_TOO_LARGE;
    // One byte more than the size leaves room for the read that reports the end. A 10-byte file
    // gets 11 bytes: 10 are filled and the next read returns 0. If the file has grown, the spare
    // byte is filled as well and the loop gives up.
    out.bytes.assign(static_cast<size_t>(st.st_size) + 1, 0);
    size_t done = 0;
    for (;;) {
        if (done == out.bytes.size()) return ERROR_FILE_TOO_LARGE;  // grew while read
        long n = retry_eintr([&] { return syscalls().read(file.get(), out.bytes.data() + done, out.bytes.size() - done); });
        if (n < 0) return error_from_errno(errno);
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    // Drops the spare byte, and more if the file became shorter after fstat.
    out.bytes.resize(done);
    return ERROR_SUCCESS;
}

// The view borrows the buffer, so it must not be used after b is changed or destroyed.
std::string_view view_of(const detail::wiped_bytes& b)
{
    return std::string_view(reinterpret_cast<const char*>(b.bytes.data()), b.bytes.size());
}

// Looks through the whole input and not just its start, because PEM files may carry plain text
// ahead of the first object.
bool looks_like_pem(std::string_view bytes) { return bytes.find("-----BEGIN") != std::string_view::npos; }

bio_ptr memory_bio(std::string_view bytes)
{
    // The BIO reads the bytes in place without a copy, so they must outlive it. The length is
    // capped at the largest int because OpenSSL takes a negative length to mean a zero-terminated
    // string.
    return bio_ptr(BIO_new_mem_buf(bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 0x7fffffff))));
}

}  // namespace

// Keeps the bytes for as long as the arena lives and returns a blob pointing at them. An empty
// input gives size 0 and a null pointer.
CRYPT_INTEGER_BLOB arena::blob(std::vector<BYTE> bytes)
{
    std::vector<BYTE>& kept = blobs.emplace_back(std::move(bytes));
    return CRYPT_INTEGER_BLOB{static_cast<DWORD>(kept.size()), kept.empty() ? nullptr : kept.data()};
}

// A short string may hold its characters inside the string object itself, so this pointer stays
// good only because the deque never moves its elements.
char* arena::text(std::string value) { return texts.emplace_back(std::move(value)).data(); }

// Gives 100-nanosecond steps since 1601, or 0 for a time that is absent, unreadable or earlier
// than 1601.
uint64_t file_time_of(const ASN1_TIME* time)
{
    struct tm fields {};
    // The null test has to come first, since ASN1_TIME_to_tm takes a null time to mean the current
    // time.
    if (!time || !ASN1_TIME_to_tm(time, &fields)) return 0;
    // timegm reads the fields as UTC. mktime would shift the result by the local time zone.
    int64_t seconds = static_cast<int64_t>(timegm(&fields));
    constexpr int64_t unix_epoch_in_file_time_seconds = 11644473600;
    if (seconds < -unix_epoch_in_file_time_seconds) return 0;
    // The start of 1970 is 0 seconds here and gives 11644473600 * 10000000 = 116444736000000000.
    // The check above keeps the sum from being negative before the cast.
    return static_cast<uint64_t>(seconds + unix_epoch_in_file_time_seconds) * 10000000u;
}

std::string sha1_hex(const BYTE* bytes, size_t size)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(bytes, size, digest);
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char b : digest) {
        // High half first, so the byte 3F becomes "3F" and a digest becomes 40 characters.
        text.push_back(hex[b >> 4]);
        text.push_back(hex[b & 15]);
    }
    return text;
}

namespace {

// The first PEM object of the text, or DER that fills all of the bytes.
template <class Owner, class Pem, class Der>
Owner parse_pem_or_der(std::string_view bytes, Pem pem, Der der)
{
    Owner out;
    if (looks_like_pem(bytes)) {
        bio_ptr bio = memory_bio(bytes);
        if (bio) out.reset(pem(bio.get(), nullptr, no_password, nullptr));
    } else {
        const unsigned char* at = reinterpret_cast<const unsigned char*>(bytes.data());
        // The decoder moves at past what it consumed, which the next line uses to reject an object
        // with further bytes behind it.
        out.reset(der(nullptr, &at, static_cast<long>(bytes.size())));
        if (out && at != reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()) out.reset();
    }
    // Clears the thread's OpenSSL error queue, so a failed parse is not taken for the error of a
    // later, unrelated call.
    ERR_clear_error();
    return out;
}

}  // namespace

x509_ptr parse_certificate(std::string_view bytes)
{
    return parse_pem_or_der<x509_ptr>(bytes, PEM_read_bio_X509, d2i_X509);
}

crl_ptr parse_crl(std::string_view bytes)
{
    return parse_pem_or_der<crl_ptr>(bytes, PEM_read_bio_X509_CRL, d2i_X509_CRL);
}

pkey_ptr parse_private_key(std::string_view bytes)
{
    pkey_ptr out;
    bio_ptr bio = memory_bio(bytes);
    // Reads PEM only, so a DER key gives null, as does an encrypted one, for which no_password
    // supplies nothing.
    if (bio) out.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
    ERR_clear_error();
    return out;
}

// Builds a body that owns the X509 and the copies of its fields, then an object whose first member
// is the public context. That position is what lets object_of cast the context back. Returns null
// if the certificate cannot be encoded, and the X509 is then freed.
PCCERT_CONTEXT make_certificate_context(x509_ptr x509, std::shared_ptr<store_folder> folder, std::string file,
                                        HCERTSTORE store)
{
    auto body = std::make_unique<cert_body>();
    X509* x = x509.get();
    arena& s = body->storage;
    // The encoding goes into the arena first. The finished context points at these bytes, and
    // searches compare and hash them.
    CRYPT_INTEGER_BLOB der = s.blob(encoded(x, i2d_X509));
    if (!der.cbData) return nullptr;
    CERT_INFO& info = body->info;
    // OpenSSL and CERT_INFO both count versions from zero, so a version 3 certificate has 2 here.
    info.dwVersion = static_cast<DWORD>(X509_get_version(x));
    info.SerialNumber = s.blob(capi_integer(X509_get0_serialNumber(x)));
    info.SignatureAlgorithm = algorithm_of(s, X509_get0_tbs_sigalg(x));
    info.Issuer = s.blob(encoded(X509_get_issuer_name(x), i2d_X509_NAME));
    info.NotBefore = to_filetime(file_time_of(X509_get0_notBefore(x)));
    info.NotAfter = to_filetime(file_time_of(X509_get0_notAfter(x)));
    info.Subject = s.blob(encoded(X509_get_subject_name(x), i2d_X509_NAME));
    if (X509_PUBKEY* key = X509_get_X509_PUBKEY(x)) {
        const unsigned char* bits = nullptr;
        int bits_length = 0;
        X509_ALGOR* algorithm = nullptr;
        if (X509_PUBKEY_get0_param(nullptr, &bits, &bits_length, &algorithm, key) && algorithm) {
            info.SubjectPublicKeyInfo.Algorithm = algorithm_of(s, algorithm);
            // The key bits are copied because OpenSSL only lends the pointer.
            CRYPT_INTEGER_BLOB b = s.blob(std::vector<BYTE>(bits, bits + bits_length));
            info.SubjectPublicKeyInfo.PublicKey = CRYPT_BIT_BLOB{b.cbData, b.pbData, 0};
        }
    }
    fill_extensions(s, X509_get0_extensions(x), info.cExtension, info.rgExtension);
    // Moving the owner does not move the certificate, and load_private_key later checks a key
    // against it here.
    body->x509 = std::move(x509);
    body->folder = std::move(folder);
    // Cuts off a dot and three letters, so "ab12.crt" has the stem "ab12" and its key is
    // "ab12.key". It must happen before file is moved away. A context without a file keeps an
    // empty stem, which means it has no key.
    if (file.size() > 4) body->stem = file.substr(0, file.size() - 4);
    body->file = std::move(file);
    auto* object = new cert_object{};
    // The context points into the body on the heap, so its pointers stay good until the last
    // reference is freed.
    object->context = CERT_CONTEXT{X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.pbData, der.cbData, &body->info, store};
    object->body = body.release();
    return &object->context;
}

// Works like make_certificate_context, with an added array of revoked entries. The body starts
// with one reference, which belongs to the caller.
PCCRL_CONTEXT make_crl_context(crl_ptr crl, HCERTSTORE store)
{
    auto body = std::make_unique<crl_body>();
    X509_CRL* c = crl.get();
    arena& s = body->storage;
    CRYPT_INTEGER_BLOB der = s.blob(encoded(c, i2d_X509_CRL));
    if (!der.cbData) return nullptr;
    CRL_INFO& info = body->info;
    info.dwVersion = static_cast<DWORD>(X509_CRL_get_version(c));
    const X509_ALGOR* algorithm = nullptr;
    X509_CRL_get0_signature(c, nullptr, &algorithm);
    if (algorithm) info.SignatureAlgorithm = algorithm_of(s, algorithm);
    info.Issuer = s.blob(encoded(X509_CRL_get_issuer(c), i2d_X509_NAME));
    info.ThisUpdate = to_filetime(file_time_of(X509_CRL_get0_lastUpdate(c)));
    info.NextUpdate = to_filetime(file_time_of(X509_CRL_get0_nextUpdate(c)));
    STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(c);
    // A CRL that revokes nothing may have no list at all, which counts as zero entries.
    int n = revoked ? sk_X509_REVOKED_num(revoked) : 0;
    body->entries.reserve(static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
        const X509_REVOKED* r = sk_X509_REVOKED_value(revoked, i);
        CRL_ENTRY entry{};
        entry.SerialNumber = s.blob(capi_integer(X509_REVOKED_get0_serialNumber(r)));
        entry.RevocationDate = to_filetime(file_time_of(X509_REVOKED_get0_revocationDate(r)));
        // Each entry's own extensions, such as a reason code, go into a separate list in the same
        // arena.
        fill_extensions(s, X509_REVOKED_get0_extensions(r), entry.cExtension, entry.rgExtension);
        body->entries.push_back(entry);
    }
    info.cCRLEntry = static_cast<DWORD>(body->entries.size());
    // Taken once the array is complete, and null when there are no entries.
    info.rgCRLEntry = body->entries.empty() ? nullptr : body->entries.data();
    fill_extensions(s, X509_CRL_get0_extensions(c), info.cExtension, info.rgExtension);
    body->crl = std::move(crl);
    auto* object = new crl_object{};
    object->context = CRL_CONTEXT{X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.pbData, der.cbData, &body->info, store};
    object->body = body.release();
    return &object->context;
}

DWORD load_private_key(PCCERT_CONTEXT context, pkey_ptr& key)
{
    // Emptied first and set only after the last check, so the caller holds no key after a failure.
    key.reset();
    cert_body* body = object_of(context)->body;
    // A context made from bare bytes has no folder to search, which is reported as having no key.
    if (!body->folder || body->stem.empty()) return ERROR_FILE_NOT_FOUND;
    detail::wiped_bytes bytes;
    struct stat st {};
    DWORD read = read_store_file(body->folder->fd.get(), body->stem + ".key", bytes, &st);
    if (read == ERROR_FILE_NOT_FOUND || read == ERROR_PATH_NOT_FOUND) return ERROR_FILE_NOT_FOUND;
    // read_store_file refuses a link or a special file this way, and the caller gets the same code
    // as for a file with the wrong owner or mode.
    if (read == ERROR_ACCESS_DENIED) return static_cast<DWORD>(E_ACCESSDENIED);
    if (read != ERROR_SUCCESS) return read;
    // Only a key its owner alone can read or replace is used.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || st.st_nlink != 1)
        return static_cast<DWORD>(E_ACCESSDENIED);
    pkey_ptr parsed = parse_private_key(view_of(bytes));
    if (!parsed) return NTE_BAD_KEY;
    // Compares the public half of the key with the one in the certificate, so a readable key that
    // belongs to another certificate is not handed out.
    if (X509_check_private_key(body->x509.get(), parsed.get()) != 1) {
        ERR_clear_error();
        return NTE_BAD_KEY;
    }
    key = std::move(parsed);
    return ERROR_SUCCESS;
}

DWORD write_store_file(int folder, const std::string& name, std::string_view bytes, unsigned mode)
{
    // The added ".tmp" also keeps an unfinished file out of the store, because
    // CertOpenSystemStoreW goes by the ending of the name.
    std::string temporary = name + ".tmp";
    int fd = -1;
    // O_EXCL means the data goes only into a file created here. If the name is taken, one removal
    // and one more try follow, and a second EEXIST is returned as the error.
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = retry_eintr([&] {
            return syscalls().open_beneath(folder, temporary.c_str(),
                                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        });
        // A temporary file left by an interrupted write is taken away once.
        if (fd < 0 && errno == EEXIST && attempt == 0) syscalls().unlinkat(folder, temporary.c_str(), 0);
    }
    if (fd < 0) return errno == ELOOP ? ERROR_ACCESS_DENIED : error_from_errno(errno);
    unique_fd file(fd);
    size_t done = 0;
    DWORD result = ERROR_SUCCESS;
    while (done < bytes.size() && result == ERROR_SUCCESS) {
        // A write may take only part of the data, so each round goes on from the bytes already
        // written.
        long n = retry_eintr([&] { return syscalls().write(file.get(), bytes.data() + done, bytes.size() - done); });
        // Zero bytes written counts as a fault, since trying again could loop forever.
        if (n <= 0)
            result = n < 0 ? error_from_errno(errno) : ERROR_WRITE_FAULT;
        else
            done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename. Otherwise a crash could leave the final name
    // on an empty or partial file.
    if (result == ERROR_SUCCESS && syscalls().fsync(file.get()) != 0) result = error_from_errno(errno);
    file.reset();
    if (result == ERROR_SUCCESS && syscalls().renameat(folder, temporary.c_str(), folder, name.c_str(), 0) != 0)
        result = error_from_errno(errno);
    // Up to the rename the old file is untouched, so removing the temporary one leaves the store
    // as it was.
    if (result != ERROR_SUCCESS) {
        syscalls().unlinkat(folder, temporary.c_str(), 0);
        return result;
    }
    // The new name lasts only once the folder is on the disk too.
    return syscalls().fsync(folder) == 0 ? ERROR_SUCCESS : error_from_errno(errno);
}

// The vector and its contexts belong to the store handle and last until CertCloseStore. A caller
// that keeps a context longer must duplicate it.
const std::vector<PCCERT_CONTEXT>* store_certificates(HCERTSTORE store)
{
    store_handle* h = find_store(store);
    return h ? &h->certificates : nullptr;
}

DWORD open_stores_folder(bool create, unique_fd& folder)
{
    std::u16string appdata;
    if (!get_special_folder_path(CSIDL_APPDATA, create, appdata)) return get_last_error();
    resolved_path where;
    if (!resolve(appdata, max_long_path, where)) return get_last_error();
    int fd = open_resolved(where, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return open_error(where, errno);
    unique_fd at(fd);
    // Goes down one folder at a time, each opened relative to the one before, so the link check
    // covers both names and each missing level can be created.
    for (const char* name : stores_parents) {
        unique_fd next;
        DWORD opened = open_child_folder(at.get(), name, create, next);
        // A missing level is always reported as ERROR_PATH_NOT_FOUND, so that callers can tell it
        // from other failures.
        if (opened != ERROR_SUCCESS) return opened == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : opened;
        at = std::move(next);
    }
    folder = std::move(at);
    return ERROR_SUCCESS;
}

DWORD open_store_folder(std::u16string_view name, bool create, std::shared_ptr<store_folder>& out)
{
    // The name must be a single folder name, so an empty one or one with a slash is turned away
    // before anything is opened or created.
    if (name.empty() || name.size() > 255 || !carries_host_name(name) || name.find(u'/') != std::u16string_view::npos)
        return static_cast<DWORD>(E_INVALIDARG);
    unique_fd stores_fd;
    DWORD opened = open_stores_folder(create, stores_fd);
    if (opened != ERROR_SUCCESS) return opened;
    std::string wanted = to_utf8(name);
    std::vector<std::string> names;
    if (syscalls().list_directory(stores_fd.get(), names) != 0) return error_from_errno(errno);
    // Sorting makes the choice below repeatable when folders differ only in case: with "MY" and
    // "My" present, asking for "my" gives "MY". An exact match is looked for first and wins.
    std::sort(names.begin(), names.end());
    std::string found;
    for (const std::string& n : names)
        if (n == wanted) found = n;
    if (found.empty())
        for (const std::string& n : names)
            if (found.empty() && n != "." && n != ".." && same_ignoring_case(n, wanted)) found = n;
    auto folder = std::make_shared<store_folder>();
    // With no match the requested spelling is used, which creates the folder or reports it
    // missing, depending on create.
    DWORD child = open_child_folder(stores_fd.get(), found.empty() ? wanted : found, create, folder->fd);
    if (child != ERROR_SUCCESS) return child;
    // Keeps the spelling on disk, which may differ in case from what was asked for.
    folder->name = from_utf8(found.empty() ? wanted : found);
    out = std::move(folder);
    return ERROR_SUCCESS;
}

}  // namespace certstore_detail
}  // namespace wq::platform

using namespace wq::platform;
using namespace wq::platform::certstore_detail;

// There are no real key containers here: the user's stores folder stands in for the default one.
// Named containers and providers are refused, and the handle only shows that the call succeeded.
BOOL CryptAcquireContextW(HCRYPTPROV* provider, const char16_t* container, const char16_t* provider_name,
                          DWORD provider_type, DWORD flags)
{
    if (!provider) return fail(ERROR_INVALID_PARAMETER);
    *provider = 0;
    if (provider_type != PROV_RSA_FULL) return fail(NTE_PROV_TYPE_NOT_DEF);
    if ((container && *container) || (provider_name && *provider_name)) return fail(NTE_BAD_KEYSET);
    if (flags & ~(CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET)) return fail(NTE_BAD_FLAGS);
    // A verify-only context needs no folder and skips this block, even when CRYPT_NEWKEYSET is set
    // as well.
    if (!(flags & CRYPT_VERIFYCONTEXT)) {
        unique_fd existing;
        DWORD opened = open_stores_folder(false, existing);
        if (flags & CRYPT_NEWKEYSET) {
            // A new key set must not exist yet, so a stores folder that is already there is an
            // error here, while without CRYPT_NEWKEYSET it is required.
            if (opened == ERROR_SUCCESS) return fail(NTE_EXISTS);
            unique_fd made;
            DWORD created = open_stores_folder(true, made);
            if (created != ERROR_SUCCESS) return fail(created);
        } else if (opened == ERROR_PATH_NOT_FOUND || opened == ERROR_FILE_NOT_FOUND) {
            return fail(NTE_BAD_KEYSET);
        } else if (opened != ERROR_SUCCESS) {
            return fail(opened);
        }
    }
    // Locked only after the folder work, so slow file access does not hold up other handle calls.
    std::lock_guard<std::mutex> hold(handles_lock);
    HCRYPTPROV made = next_provider++;
    providers.insert(made);
    *provider = made;
    return 1;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags)
{
    if (flags) return fail(NTE_BAD_FLAGS);
    std::lock_guard<std::mutex> hold(handles_lock);
    // erase returns 0 for a number not in the set, so a second release of the same handle fails.
    if (!providers.erase(provider)) return fail(ERROR_INVALID_HANDLE);
    return 1;
}

// Reads the whole folder once. The handle is a snapshot, and files added or removed later show
// only after the store is opened again.
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV, const char16_t* store_name)
{
    if (!store_name) return fail<HCERTSTORE>(static_cast<DWORD>(E_INVALIDARG));
    std::shared_ptr<store_folder> folder;
    // A store that does not exist is created, so opening an unknown but valid name gives an empty
    // store.
    DWORD opened = open_store_folder(store_name, true, folder);
    if (opened != ERROR_SUCCESS) return fail<HCERTSTORE>(opened);
    std::vector<std::string> names;
    if (syscalls().list_directory(folder->fd.get(), names) != 0) return fail<HCERTSTORE>(error_from_errno(errno));
    // Fixes the order of enumeration, which would otherwise follow the order of the directory.
    std::sort(names.begin(), names.end());
    auto handle = std::make_unique<store_handle>();
    handle->folder = folder;
    for (const std::string& name : names) {
        bool certificate = ends_with_ignoring_case(name, ".crt") || ends_with_ignoring_case(name, ".cer") ||
                           ends_with_ignoring_case(name, ".pem");
        bool crl = ends_with_ignoring_case(name, ".crl");
        if (!certificate && !crl) continue;
        detail::wiped_bytes bytes;
        // A file that cannot be read or parsed is left out, and the rest of the store still opens.
        if (read_store_file(folder->fd.get(), name, bytes) != ERROR_SUCCESS) continue;
        if (certificate) {
            x509_ptr x = parse_certificate(view_of(bytes));
            if (!x) continue;
            // The address of the handle goes into each context before the handle is registered. It
            // stays right because release below hands out the same object.
            PCCERT_CONTEXT c = make_certificate_context(std::move(x), folder, name, handle.get());
            if (c) handle->certificates.push_back(c);
        } else {
            crl_ptr parsed = parse_crl(view_of(bytes));
            if (!parsed) continue;
            PCCRL_CONTEXT c = make_crl_context(std::move(parsed), handle.get());
            if (c) handle->crls.push_back(c);
        }
    }
    // Registered only when complete, so no other call can find a half-filled store.
    std::lock_guard<std::mutex> hold(handles_lock);
    stores.insert(handle.get());
    return handle.release();
}

BOOL CertCloseStore(HCERTSTORE store, DWORD)
{
    // Closing a null store succeeds and does nothing.
    if (!store) return 1;
    store_handle* h = nullptr;
    {
        std::lock_guard<std::mutex> hold(handles_lock);
        auto found = stores.find(static_cast<store_handle*>(store));
        if (found == stores.end()) return fail(ERROR_INVALID_HANDLE);
        h = *found;
        // Taken out of the set under the lock, so of two closes at once only one gets the object.
        // The deletion comes after the lock is released.
        stores.erase(found);
    }
    delete h;
    return 1;
}

BOOL CertEnumSystemStore(DWORD flags, void*, void* arg, PFN_CERT_ENUM_SYSTEM_STORE callback)
{
    // The masked bits of the flags say whose stores are meant, and only the current user's are
    // supported.
    if (!callback || (flags & 0x00ff0000u) != CERT_SYSTEM_STORE_CURRENT_USER)
        return fail(static_cast<DWORD>(E_INVALIDARG));
    std::vector<std::u16string> names;
    // The names are collected before the first callback, so a callback may open or create stores
    // without disturbing the loop.
    DWORD listed = certstore::list_stores(names);
    if (listed != ERROR_SUCCESS) return fail(listed);
    CERT_SYSTEM_STORE_INFO info{sizeof(CERT_SYSTEM_STORE_INFO)};
    // A callback that returns 0 stops the listing, and the call still succeeds.
    for (const std::u16string& name : names)
        if (!callback(name.c_str(), flags, &info, nullptr, arg)) break;
    return 1;
}

namespace {

// Finds previous by its address and returns the element after it, or the first when previous is
// null. In a list of three, the second gives start = 2 and so the third. Duplicates share the
// address and work too, but an equal certificate from another store does not and gives null.
template <class Context, class List>
Context next_in(const List& list, Context previous)
{
    size_t start = 0;
    if (previous) {
        auto at = std::find(list.begin(), list.end(), previous);
        if (at == list.end()) return nullptr;
        start = static_cast<size_t>(at - list.begin()) + 1;
    }
    return start < list.size() ? list[start] : nullptr;
}

}  // namespace

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous)
{
    // The find call also frees previous and sets the last error at the end, so both ways of
    // walking a store behave alike.
    return CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, previous);
}

PCCRL_CONTEXT CertEnumCRLsInStore(HCERTSTORE store, PCCRL_CONTEXT previous)
{
    store_handle* h = find_store(store);
    PCCRL_CONTEXT next = h ? next_in(h->crls, previous) : nullptr;
    // The caller's reference is used up on every path, failures included, so a loop over the store
    // leaks nothing. This comes after the search, which still needs the address.
    CertFreeCRLContext(previous);
    if (!h) return fail<PCCRL_CONTEXT>(ERROR_INVALID_HANDLE);
    if (!next) return fail<PCCRL_CONTEXT>(CRYPT_E_NOT_FOUND);
    // The caller gets a reference of its own, separate from the one the store keeps.
    return CertDuplicateCRLContext(next);
}

// Walks the store from the entry after previous and returns the first match with a new reference.
// previous is freed in every case, as in CertEnumCRLsInStore.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD, DWORD, DWORD find_type, const void* find_para,
                                          PCCERT_CONTEXT previous)
{
    store_handle* h = find_store(store);
    auto matches = [&](PCCERT_CONTEXT c) {
        switch (find_type) {
        case CERT_FIND_ANY: return true;
        case CERT_FIND_EXISTING: {
            auto* other = static_cast<PCCERT_CONTEXT>(find_para);
            return other && other->cbCertEncoded == c->cbCertEncoded &&
                   std::memcmp(other->pbCertEncoded, c->pbCertEncoded, c->cbCertEncoded) == 0;
        }
        case CERT_FIND_SUBJECT_CERT: {
            auto* info = static_cast<const CERT_INFO*>(find_para);
            // Issuer and serial number together identify a certificate, so the other fields of the
            // given info are ignored. Serials are compared in normal form, which makes 05 00 equal
            // to 05.
            return info && same_blob(info->Issuer, c->pCertInfo->Issuer) &&
                   normal_integer(info->SerialNumber) == normal_integer(c->pCertInfo->SerialNumber);
        }
        case CERT_FIND_SHA1_HASH: {
            auto* hash = static_cast<const CRYPT_DATA_BLOB*>(find_para);
            // A hash of the wrong size matches nothing and so ends as "not found", not as an
            // invalid argument.
            if (!hash || hash->cbData != SHA_DIGEST_LENGTH || !hash->pbData) return false;
            unsigned char digest[SHA_DIGEST_LENGTH];
            SHA1(c->pbCertEncoded, c->cbCertEncoded, digest);
            return std::memcmp(digest, hash->pbData, SHA_DIGEST_LENGTH) == 0;
        }
        default: return false;
        }
    };
    PCCERT_CONTEXT found = nullptr;
    // Lets an unsupported search type be reported as a bad argument instead of as a search without
    // a result.
    bool known_type = find_type == CERT_FIND_ANY || find_type == CERT_FIND_EXISTING ||
                      find_type == CERT_FIND_SUBJECT_CERT || find_type == CERT_FIND_SHA1_HASH;
    if (h && known_type) {
        for (PCCERT_CONTEXT c = next_in(h->certificates, previous); c; c = next_in(h->certificates, c))
            if (matches(c)) {
                found = c;
                break;
            }
    }
    CertFreeCertificateContext(previous);
    if (!h) return fail<PCCERT_CONTEXT>(ERROR_INVALID_HANDLE);
    if (!known_type) return fail<PCCERT_CONTEXT>(static_cast<DWORD>(E_INVALIDARG));
    if (!found) return fail<PCCERT_CONTEXT>(CRYPT_E_NOT_FOUND);
    return CertDuplicateCertificateContext(found);
}

// Takes DER only, while store files may also be PEM. The bytes are copied, so the caller may free
// its buffer afterwards.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD, const BYTE* encoded_bytes, DWORD size)
{
    if (!encoded_bytes || !size) return fail<PCCERT_CONTEXT>(static_cast<DWORD>(E_INVALIDARG));
    const unsigned char* at = encoded_bytes;
    x509_ptr x(d2i_X509(nullptr, &at, static_cast<long>(size)));
    ERR_clear_error();
    // Bytes left over behind the certificate make the input invalid.
    if (!x || at != encoded_bytes + size) return fail<PCCERT_CONTEXT>(CRYPT_E_ASN1_BADTAG);
    // Without a folder and file name the context belongs to no store, and load_private_key finds
    // no key for it.
    PCCERT_CONTEXT c = make_certificate_context(std::move(x), nullptr, std::string(), nullptr);
    return c ? c : fail<PCCERT_CONTEXT>(CRYPT_E_ASN1_BADTAG);
}

namespace {

// Contexts count their references; the last free deletes them.
template <class Context>
Context duplicate_context(Context context)
{
    // Relaxed order is enough, because the caller already holds a reference and the object cannot
    // go away meanwhile.
    if (context) object_of(context)->body->references.fetch_add(1, std::memory_order_relaxed);
    return context;
}

template <class Context>
BOOL free_context(Context context)
{
    if (!context) return 1;
    auto* object = object_of(context);
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    // Acquire and release order lets the deleting thread see what others did before they gave up
    // theirs.
    if (object->body->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // The body goes first because its pointer is read from the object.
        delete object->body;
        delete object;
    }
    return 1;
}

}  // namespace

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) { return duplicate_context(context); }
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) { return free_context(context); }
PCCRL_CONTEXT CertDuplicateCRLContext(PCCRL_CONTEXT context) { return duplicate_context(context); }
BOOL CertFreeCRLContext(PCCRL_CONTEXT context) { return free_context(context); }

// The return value tells only whether the search could be made. A certificate that is not revoked
// gives 1 with *entry null, so callers must look at both. The entry belongs to the CRL context and
// lasts as long as that does.
BOOL CertFindCertificateInCRL(PCCERT_CONTEXT certificate, PCCRL_CONTEXT crl, DWORD, void*, CRL_ENTRY** entry)
{
    if (entry) *entry = nullptr;
    if (!certificate || !certificate->pCertInfo || !crl || !crl->pCrlInfo || !entry)
        return fail(static_cast<DWORD>(E_INVALIDARG));
    const CRL_INFO& info = *crl->pCrlInfo;
    // A CRL covers its own issuer's certificates, so one from another issuer is simply not listed,
    // and the call succeeds.
    if (!same_blob(certificate->pCertInfo->Issuer, info.Issuer)) return 1;
    // Normalised once here and again for each entry, since the two encodings may differ in
    // redundant sign bytes.
    std::vector<BYTE> serial = normal_integer(certificate->pCertInfo->SerialNumber);
    for (DWORD i = 0; i < info.cCRLEntry; ++i)
        if (normal_integer(info.rgCRLEntry[i].SerialNumber) == serial) {
            *entry = &info.rgCRLEntry[i];
            break;
        }
    return 1;
}

// Compares dotted identifiers as text and returns a pointer into the caller's array, so nothing
// has to be freed.
CERT_EXTENSION* CertFindExtension(const char* object_id, DWORD count, CERT_EXTENSION* extensions)
{
    if (object_id && extensions)
        for (DWORD i = 0; i < count; ++i)
            if (extensions[i].pszObjId && std::strcmp(extensions[i].pszObjId, object_id) == 0) return &extensions[i];
    return fail<CERT_EXTENSION*>(CRYPT_E_NOT_FOUND);
}

// Turns a CRL reason code into words and any other type into spaced hex: the bytes 01 AF become
// "01 af". Sizes are in bytes, including the terminating zero.
BOOL CryptFormatObject(DWORD, DWORD, DWORD, void*, const char* struct_type, const BYTE* encoded_bytes,
                       DWORD encoded_size, void* format, DWORD* format_size)
{
    if (!format_size || (!encoded_bytes && encoded_size)) return fail(static_cast<DWORD>(E_INVALIDARG));
    std::u16string text;
    if (struct_type && std::strcmp(struct_type, szOID_CRL_REASON_CODE) == 0) {
        const unsigned char* at = encoded_bytes;
        ASN1_ENUMERATED* value = d2i_ASN1_ENUMERATED(nullptr, &at, static_cast<long>(encoded_size));
        // A failed decode and leftover bytes both become -1, which the check below reports
        // together with negative values.
        long reason = value && at == encoded_bytes + encoded_size ? ASN1_ENUMERATED_get(value) : -1;
        ASN1_ENUMERATED_free(value);
        ERR_clear_error();
        if (reason < 0) return fail(CRYPT_E_ASN1_BADTAG);
        static const char* const names[] = {"Unspecified", "Key Compromise", "CA Compromise", "Affiliation Changed",
                                            "Superseded", "Cessation Of Operation", "Certificate Hold", "Unknown",
                                            "Remove From CRL", "Privilege Withdrawn", "AA Compromise"};
        // Code 1 gives "Key Compromise (1)". Codes from 11 up lie past the table and are named
        // "Unknown", with their number still shown.
        const char* name = reason < static_cast<long>(std::size(names)) ? names[reason] : "Unknown";
        text = from_utf8(std::string(name) + " (" + std::to_string(reason) + ")");
    } else {
        static const char hex[] = "0123456789abcdef";
        for (DWORD i = 0; i < encoded_size; ++i) {
            if (i) text.push_back(u' ');
            text.push_back(static_cast<char16_t>(hex[encoded_bytes[i] >> 4]));
            text.push_back(static_cast<char16_t>(hex[encoded_bytes[i] & 15]));
        }
    }
    // "01 af" has 5 characters, so it needs (5 + 1) * 2 = 12 bytes.
    DWORD needed = static_cast<DWORD>((text.size() + 1) * sizeof(char16_t));
    // With no buffer the call only reports the size, so a caller can ask first and then call again
    // with enough room.
    if (!format) {
        *format_size = needed;
        return 1;
    }
    // Nothing is written to a buffer that is too small. The caller gets the size to try again
    // with.
    if (*format_size < needed) {
        *format_size = needed;
        return fail(ERROR_MORE_DATA);
    }
    std::memcpy(format, text.c_str(), needed);
    *format_size = needed;
    return 1;
}

LONG CertVerifyTimeValidity(const FILETIME* time, const CERT_INFO* info)
{
    if (!info) return 0;
    // Without a time the current system time is used.
    uint64_t at = time ? from_filetime(*time) : system_time_as_file_time();
    // The result is -1 before the period, 1 after it and 0 within it. Both end points count as
    // valid.
    if (at < from_filetime(info->NotBefore)) return -1;
    if (at > from_filetime(info->NotAfter)) return 1;
    return 0;
}

namespace wq::platform::certstore {

// Only builds the text of the path and does not check that the folder exists. The two names must
// stay the same as those in stores_parents, which the open calls use.
bool stores_folder(std::u16string& folder)
{
    std::u16string appdata;
    if (!get_special_folder_path(CSIDL_APPDATA, false, appdata)) return false;
    if (!appdata.empty() && appdata.back() != u'\\') appdata.push_back(u'\\');
    folder = appdata + u"Microsoft\\SystemCertificates";
    return true;
}

DWORD list_stores(std::vector<std::u16string>& out)
{
    out.clear();
    unique_fd folder;
    DWORD opened = open_stores_folder(false, folder);
    // A user who has no stores folder yet has no stores, so this is an empty list and not an
    // error.
    if (opened == ERROR_PATH_NOT_FOUND || opened == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (opened != ERROR_SUCCESS) return opened;
    std::vector<std::string> names;
    if (syscalls().list_directory(folder.get(), names) != 0) return error_from_errno(errno);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (name == "." || name == "..") continue;
        struct stat st {};
        // The entry itself is examined and not what a link points to, so a link to a folder is
        // left out, in line with open_child_folder, which does not follow links.
        if (syscalls().fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue;
        std::u16string wide = from_utf8(name);
        // A name that does not survive the way to UTF-16 and back could not be opened by the name
        // listed here, so it is left out.
        if (to_utf8(wide) != name || !carries_host_name(wide)) continue;
        out.push_back(std::move(wide));
    }
    return ERROR_SUCCESS;
}

}  // namespace wq::platform::certstore

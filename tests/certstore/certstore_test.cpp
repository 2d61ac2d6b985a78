// The user's certificate stores and enveloped messages of platform/certstore.h,
// on certificates, keys and CRLs made in the test's sandbox.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/certstore/cert_fixture.h"
#include "tests/fixtures/syscall_fault.h"

namespace fs = std::filesystem;
using namespace wq::test;

namespace {

// Closes a store and frees a context when the test is done with them.
struct store_closer {
    HCERTSTORE store;
    // The struct is a plain aggregate that can be copied, and a copy would close the same handle a
    // second time, so keep one closer per opened store.
    ~store_closer() { CertCloseStore(store, 0); }
};
struct context_freer {
    PCCERT_CONTEXT context;
    // Also given null, for lookups that find nothing. A context handed to a freer must not be
    // passed on to a call that frees it too.
    ~context_freer() { CertFreeCertificateContext(context); }
};

// Keeps the stored byte order, so integers such as serial numbers compare lowest byte first.
std::vector<BYTE> bytes_of(const CRYPT_INTEGER_BLOB& b) { return std::vector<BYTE>(b.pbData, b.pbData + b.cbData); }

// Wraps data for a certificate the CryptoAPI way: size query, then the call.
std::string wrap(PCCERT_CONTEXT recipient, const std::string& data, DWORD* error = nullptr)
{
    CRYPT_ENCRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = PKCS_7_ASN_ENCODING | X509_ASN_ENCODING;
    para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(szOID_RSA_DES_EDE3_CBC);
    PCCERT_CONTEXT recipients[] = {recipient};
    DWORD size = 0;
    // Cleared first, so a caller that reuses one variable does not read the error of an earlier
    // call after a success.
    if (error) *error = 0;
    // With a null output buffer the call reports the size it needs. Failures are expected to show
    // here already, so the second call is simply required to succeed.
    if (!CryptEncryptMessage(&para, 1, recipients, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size()), nullptr, &size)) {
        if (error) *error = GetLastError();
        return {};
    }
    std::string out(size, '\0');
    EXPECT_TRUE(CryptEncryptMessage(&para, 1, recipients, reinterpret_cast<const BYTE*>(data.data()),
                                    static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(out.data()), &size));
    // The second call stores the length it wrote in size; cutting to it drops the tail if the
    // first answer was larger than the message.
    out.resize(size);
    return out;
}

// The outcome of unwrap: error is 0 and content filled on success, or error set and content empty
// on failure. exchange_thumbprint holds the word "found", not a thumbprint, when the certificate
// used can be located in the store again.
struct unwrapped {
    DWORD error = 0;
    std::string content;
    std::string exchange_thumbprint;
};

// Decrypts with the keys of one named store in two calls, a size query and the real one, and then
// checks that the certificate reported as used is in that store.
unwrapped unwrap(const std::string& message, const char16_t* store_name = u"MY")
{
    unwrapped result;
    HCERTSTORE store = CertOpenSystemStoreW(0, store_name);
    store_closer closer{store};
    CRYPT_DECRYPT_MESSAGE_PARA para{sizeof(CRYPT_DECRYPT_MESSAGE_PARA), PKCS_7_ASN_ENCODING | X509_ASN_ENCODING, 1,
                                    &store};
    DWORD size = 0;
    PCCERT_CONTEXT exchange = nullptr;
    const BYTE* bytes = reinterpret_cast<const BYTE*>(message.data());
    if (!CryptDecryptMessage(&para, bytes, static_cast<DWORD>(message.size()), nullptr, &size, &exchange)) {
        result.error = GetLastError();
        // A failed call must not hand out a context, since nobody would free it.
        EXPECT_EQ(exchange, nullptr);
        return result;
    }
    // The size query hands out a context as well. It is freed here because the next call
    // overwrites the pointer.
    CertFreeCertificateContext(exchange);
    result.content.assign(size, '\0');
    EXPECT_TRUE(CryptDecryptMessage(&para, bytes, static_cast<DWORD>(message.size()),
                                    reinterpret_cast<BYTE*>(result.content.data()), &size, &exchange));
    result.content.resize(size);
    if (exchange) {
        // The lookup goes through a second, newly opened handle, so the reported certificate must
        // be recognised outside the store object that did the decrypting.
        HCERTSTORE again = CertOpenSystemStoreW(0, store_name);
        store_closer c{again};
        PCCERT_CONTEXT same = CertFindCertificateInStore(again, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, exchange, nullptr);
        if (same) result.exchange_thumbprint = "found";
        CertFreeCertificateContext(same);
        CertFreeCertificateContext(exchange);
    }
    return result;
}

// Replaces what the file held, follows a symbolic link and leaves the mode of a new file to the
// umask. Tests that need a strict mode therefore call chmod afterwards. Folders are not created.
void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Each test gets its own sandbox and its own CA. The base class is constructed first, so the
// sandbox is in place before the CA is made.
class CertStore : public cert_sandbox {
 protected:
    test_ca ca_{"Test CA"};
};

TEST_F(CertStore, ContextCarriesIssuerSerialAndValidityAsCryptoApiHoldsThem)
{
    const struct {
        long serial;
        // DER stores an integer highest byte first and the context holds it reversed: 0xFF00 is
        // encoded as 00 FF 00, with a leading zero to keep it positive, and reads 00 FF 00
        // backwards too, while 0x1234 becomes 34 12.
        std::vector<BYTE> little_endian;
    } cases[] = {
        {1, {0x01}},
        {0x80, {0x80, 0x00}},  // the sign byte of the encoding stays, last
        {0x1234, {0x34, 0x12}},
        {0x00ff00, {0x00, 0xff, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        pki_identity id = ca_.issue("user", c.serial, pooled_rsa_key(1), -7200, 3600);
        PCCERT_CONTEXT context = context_of(id);
        context_freer f{context};
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(bytes_of(context->pCertInfo->SerialNumber), c.little_endian);
        EXPECT_EQ(bytes_of(context->pCertInfo->SerialNumber), id.serial_le);
        EXPECT_EQ(bytes_of(context->pCertInfo->Issuer), id.issuer_der);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(context->pbCertEncoded), context->cbCertEncoded),
                  id.certificate_der);
        uint64_t now = wq::platform::system_time_as_file_time();
        // A FILETIME is two 32-bit halves of a count of 100-nanosecond ticks. They are joined to
        // subtract, and 1e7 ticks make one second.
        uint64_t before = (uint64_t(context->pCertInfo->NotBefore.dwHighDateTime) << 32) |
                          context->pCertInfo->NotBefore.dwLowDateTime;
        uint64_t after = (uint64_t(context->pCertInfo->NotAfter.dwHighDateTime) << 32) |
                         context->pCertInfo->NotAfter.dwLowDateTime;
        // Whole seconds: 7200 s before and 3600 s after now, give or take the test's own run.
        EXPECT_NEAR(double(now - before) / 1e7, 7200.0, 120.0);
        EXPECT_NEAR(double(after - now) / 1e7, 3600.0, 120.0);
        // A null time means the current time, which lies inside the validity period of the issued
        // certificate.
        EXPECT_EQ(CertVerifyTimeValidity(nullptr, context->pCertInfo), 0);
    }
}

TEST_F(CertStore, TimeValidityComparesWithTheGivenTime)
{
    pki_identity id = ca_.issue("user", 5, pooled_rsa_key(1), -3600, 3600);
    PCCERT_CONTEXT context = context_of(id);
    context_freer f{context};
    const CERT_INFO* info = context->pCertInfo;
    // Moves a time by a number of ticks. A negative delta turns into a large unsigned value, and
    // the addition wraps round to the earlier time, so -1 gives one tick before.
    auto at = [](const FILETIME& t, int64_t delta) {
        uint64_t v = ((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) + uint64_t(delta);
        return FILETIME{DWORD(v), DWORD(v >> 32)};
    };
    // Both ends belong to the validity period: exactly NotBefore and exactly NotAfter give 0, and
    // one tick outside gives -1 or 1.
    const struct {
        FILETIME time;
        LONG expected;
    } cases[] = {
        {at(info->NotBefore, -1), -1}, {info->NotBefore, 0}, {info->NotAfter, 0}, {at(info->NotAfter, 1), 1}};
    for (const auto& c : cases) EXPECT_EQ(CertVerifyTimeValidity(&c.time, info), c.expected);
}

TEST_F(CertStore, SystemStoresAreTheFoldersBelowTheProfileListedInNameOrderAndOpenedIgnoringCase)
{
    // MY is made before CA, so the expected list shows sorting and not creation order. Root is an
    // empty folder and still counts as a store, while the plain file written beside them must be
    // left out.
    put("MY", ca_.issue("user", 2, pooled_rsa_key(1)));
    put("CA", ca_.identity(), false);
    fs::create_directories(store_folder("Root"));
    write_file(store_folder("") + "not-a-store", "x");
    std::vector<std::u16string> seen;
    // The callback has to be a plain function pointer, so the lambda captures nothing and reaches
    // the vector through the argument pointer.
    ASSERT_TRUE(CertEnumSystemStore(CERT_SYSTEM_STORE_CURRENT_USER, nullptr, &seen,
                                    [](const void* name, DWORD, CERT_SYSTEM_STORE_INFO*, void*, void* arg) -> BOOL {
                                        static_cast<std::vector<std::u16string>*>(arg)->push_back(
                                            static_cast<const char16_t*>(name));
                                        // A nonzero return asks for the next store; returning 0
                                        // would end the listing early.
                                        return 1;
                                    }));
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"CA", u"MY", u"Root"}));

    HCERTSTORE lower = CertOpenSystemStoreW(0, u"my");
    store_closer c{lower};
    ASSERT_NE(lower, nullptr);
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(lower, nullptr);
    ASSERT_NE(first, nullptr);
    // Enumeration frees the context passed in as the previous one, so first is neither freed nor
    // used after this call. Null with CRYPT_E_NOT_FOUND marks the end.
    EXPECT_EQ(CertEnumCertificatesInStore(lower, first), nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    // Opening "my" must find the existing MY folder and not create a second one that differs in
    // case.
    EXPECT_FALSE(fs::exists(store_folder("my")));

    // Names that are no single folder name are refused.
    for (const char16_t* bad : {u"", u"..", u"a/b", u"a\\b"}) {
        EXPECT_EQ(CertOpenSystemStoreW(0, bad), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    }
}

TEST_F(CertStore, CertificatesAreFoundByHashByIssuerAndSerialAndAsTheSameCertificate)
{
    pki_identity first = ca_.issue("first", 3, pooled_rsa_key(1));
    pki_identity second = ca_.issue("second", 4, pooled_rsa_key(2));
    // Issued for the same key as second but never imported, so a search that matched on the public
    // key alone would wrongly find second.
    pki_identity absent = ca_.issue("absent", 5, pooled_rsa_key(2));
    put("MY", first);
    put("MY", second);
    HCERTSTORE store = CertOpenSystemStoreW(0, u"MY");
    store_closer c{store};
    PCCERT_CONTEXT wanted = context_of(second), missing = context_of(absent);
    context_freer a{wanted}, b{missing};
    std::vector<BYTE> hash;
    // Turns the hexadecimal thumbprint into bytes, two digits at a time, so "a1" becomes 0xA1. The
    // blob below points into this vector, which must outlive the searches.
    for (size_t i = 0; i < second.thumbprint.size(); i += 2)
        hash.push_back(static_cast<BYTE>(std::stoi(second.thumbprint.substr(i, 2), nullptr, 16)));
    CRYPT_DATA_BLOB hash_blob{DWORD(hash.size()), hash.data()};
    const struct {
        const char* name;
        DWORD type;
        const void* para;
        bool found;
    } cases[] = {
        {"hash", CERT_FIND_SHA1_HASH, &hash_blob, true},
        {"issuer and serial", CERT_FIND_SUBJECT_CERT, wanted->pCertInfo, true},
        {"the same certificate", CERT_FIND_EXISTING, wanted, true},
        {"a certificate not in the store", CERT_FIND_EXISTING, missing, false},
        {"its issuer and serial", CERT_FIND_SUBJECT_CERT, missing->pCertInfo, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, k.type, k.para, nullptr);
        context_freer f{found};
        ASSERT_EQ(found != nullptr, k.found);
        if (found) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(found->pbCertEncoded), found->cbCertEncoded),
                      second.certificate_der);
            // Continuing from the match must find no other. The search frees the previous context
            // it is given, so it gets a duplicate and the freer keeps the original.
            EXPECT_EQ(CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, k.type, k.para,
                                                 CertDuplicateCertificateContext(found)),
                      nullptr);
        } else {
            EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
        }
    }
}

TEST_F(CertStore, ProviderKeysetIsTheUsersStoreFolder)
{
    HCRYPTPROV provider = 0;
    // Before the store folder exists there is no keyset to open, and a call without
    // CRYPT_NEWKEYSET must report that and not create one.
    EXPECT_FALSE(CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
    ASSERT_TRUE(CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    struct stat st {};
    ASSERT_EQ(::stat(store_folder("").c_str(), &st), 0);
    // The mask 077 covers the group and other bits, so the new folder must be open to its owner
    // alone.
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
    // The handle is used up by the first release, so a second one must be refused.
    EXPECT_FALSE(CryptReleaseContext(provider, 0));
    HCRYPTPROV again = 0;
    // Creating over an existing keyset is an error, while a plain open of the same keyset then
    // succeeds.
    EXPECT_FALSE(CryptAcquireContextW(&again, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), NTE_EXISTS);
    ASSERT_TRUE(CryptAcquireContextW(&again, nullptr, nullptr, PROV_RSA_FULL, 0));
    CryptReleaseContext(again, 0);
    // The keyset exists by now, so the provider type alone is the reason for this refusal.
    EXPECT_FALSE(CryptAcquireContextW(&again, nullptr, nullptr, 24, 0));
    EXPECT_EQ(GetLastError(), NTE_PROV_TYPE_NOT_DEF);
}

TEST_F(CertStore, MessageRoundTripsWithTheSizeQueryAndNamesTheExchangeCertificate)
{
    pki_identity id = ca_.issue("user", 7, pooled_rsa_key(1));
    put("MY", id);
    PCCERT_CONTEXT recipient = context_of(id);
    context_freer f{recipient};
    const std::string secret(32, '\x5a');
    std::string message = wrap(recipient, secret);
    ASSERT_FALSE(message.empty());
    unwrapped got = unwrap(message);
    EXPECT_EQ(got.error, 0u);
    EXPECT_EQ(got.content, secret);
    EXPECT_EQ(got.exchange_thumbprint, "found");
    // The same message is opened by a separate test helper with the identity's own key, so an
    // error shared by our wrapping and unwrapping would not go unnoticed.
    EXPECT_EQ(openssl_unwrap(id, message), secret);

    // A short buffer is ERROR_MORE_DATA with the size needed.
    HCERTSTORE store = CertOpenSystemStoreW(0, u"MY");
    store_closer c{store};
    CRYPT_DECRYPT_MESSAGE_PARA para{sizeof para, PKCS_7_ASN_ENCODING | X509_ASN_ENCODING, 1, &store};
    BYTE small[8];
    // On entry size is the room in the buffer, 8 bytes; on return it is the room needed, 32. The
    // exchange certificate is optional, and null is passed for it here.
    DWORD size = sizeof small;
    EXPECT_FALSE(CryptDecryptMessage(&para, reinterpret_cast<const BYTE*>(message.data()), DWORD(message.size()),
                                     small, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, 32u);
}

TEST_F(CertStore, MessagesAreReadAndMadeByTheOpensslCommand)
{
    pki_identity id = ca_.issue("user", 8, pooled_rsa_key(1));
    put("MY", id);
    std::string dir = box_.path("tmp");
    write_file(dir + "/cert.pem", id.certificate_pem);
    write_file(dir + "/key.pem", id.key_pem);
    const std::string secret = "0123456789abcdef0123456789ABCDEF";
    write_file(dir + "/secret", secret);

    PCCERT_CONTEXT recipient = context_of(id);
    context_freer f{recipient};
    // First direction: our message, opened by the command with the certificate and key files.
    write_file(dir + "/ours.der", wrap(recipient, secret));
    std::string decrypt = std::string(WQ_OPENSSL_COMMAND) + " cms -decrypt -binary -inform DER -in " + dir +
                          "/ours.der -recip " + dir + "/cert.pem -inkey " + dir + "/key.pem -out " + dir + "/theirs.txt";
    // Asserted, because the output file means nothing when the command fails.
    ASSERT_EQ(std::system(decrypt.c_str()), 0);
    EXPECT_EQ(read_host_file(dir + "/theirs.txt"), secret);

    // Second direction: the command encrypts with triple DES, the cipher wrap uses, and the key in
    // MY opens it. The -binary option keeps the content from being converted as text.
    std::string encrypt = std::string(WQ_OPENSSL_COMMAND) + " cms -encrypt -des3 -binary -outform DER -in " + dir +
                          "/secret -out " + dir + "/theirs.der " + dir + "/cert.pem";
    ASSERT_EQ(std::system(encrypt.c_str()), 0);
    unwrapped got = unwrap(read_host_file(dir + "/theirs.der"));
    EXPECT_EQ(got.error, 0u);
    EXPECT_EQ(got.content, secret);
}

TEST_F(CertStore, BadMessagesGiveTheirCodes)
{
    pki_identity id = ca_.issue("user", 9, pooled_rsa_key(1));
    pki_identity other = ca_.issue("other", 10, pooled_rsa_key(2));
    // The identity named other stays out of the store, so a message for it has no usable key here.
    put("MY", id);
    PCCERT_CONTEXT recipient = context_of(id);
    context_freer f{recipient};
    std::string good = wrap(recipient, std::string(32, 'k'));
    PCCERT_CONTEXT stranger = context_of(other);
    context_freer g{stranger};

    // Input that is not one complete DER message gives CRYPT_E_ASN1_BADTAG, with bytes missing or
    // left over alike. Well-formed messages of an unsupported shape give CRYPT_E_INVALID_MSG_TYPE.
    // The envelope for two recipients is refused although one of them is in the store.
    const struct {
        const char* name;
        std::string message;
        DWORD expected;
    } cases[] = {
        {"one byte", std::string("\x30", 1), CRYPT_E_ASN1_BADTAG},
        {"garbage", std::string(200, '\x17'), CRYPT_E_ASN1_BADTAG},
        {"truncated", good.substr(0, good.size() - 5), CRYPT_E_ASN1_BADTAG},
        {"trailing byte", good + "x", CRYPT_E_ASN1_BADTAG},
        {"a certificate", id.certificate_der, CRYPT_E_ASN1_BADTAG},
        {"two recipients", openssl_envelope(id, "abc", &other), CRYPT_E_INVALID_MSG_TYPE},
        {"plain data", openssl_data_message(std::string(32, 'k')), CRYPT_E_INVALID_MSG_TYPE},
        {"for someone else", wrap(stranger, "abc"), CRYPT_E_NO_DECRYPT_CERT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The size query in unwrap already has to report the error, and it must leave the exchange
        // certificate null.
        EXPECT_EQ(unwrap(c.message).error, c.expected);
    }
    // The store is unharmed for a good message afterwards.
    EXPECT_EQ(unwrap(good).content, std::string(32, 'k'));
}

TEST_F(CertStore, KeyFilesAreUsedOnlyWhenSafeAndTheirOwn)
{
    pki_identity id = ca_.issue("user", 11, pooled_rsa_key(1));
    put("MY", id);
    PCCERT_CONTEXT recipient = context_of(id);
    context_freer f{recipient};
    std::string message = wrap(recipient, "secret");
    std::string key = store_folder("MY") + "/" + id.thumbprint + ".key";
    struct stat st {};
    // lstat looks at the directory entry itself, so a link in place of the key would show up as
    // one.
    ASSERT_EQ(::lstat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ::chmod(key.c_str(), 0640);
    // One extra group-read bit is enough to refuse the key. Restoring 0600 makes the same message
    // readable again, so the mode was the sole cause.
    EXPECT_EQ(unwrap(message).error, static_cast<DWORD>(E_ACCESSDENIED));
    ::chmod(key.c_str(), 0600);
    EXPECT_EQ(unwrap(message).error, 0u);

    std::string elsewhere = box_.path("tmp/elsewhere.key");
    fs::rename(key, elsewhere);
    // The target is still the right key with mode 0600; being reached through a link is what gets
    // it refused.
    fs::create_symlink(elsewhere, key);
    EXPECT_EQ(unwrap(message).error, static_cast<DWORD>(E_ACCESSDENIED));
    // Removes the link and not its target. The certificate is then in the store without a key,
    // which counts as having no certificate to decrypt with.
    fs::remove(key);
    EXPECT_EQ(unwrap(message).error, CRYPT_E_NO_DECRYPT_CERT);

    // A key of another pair under the expected name. The mode has to be set by hand, or the file
    // could be refused for its permissions before the mismatch is noticed.
    write_file(key, pooled_rsa_key(2));
    ::chmod(key.c_str(), 0600);
    EXPECT_EQ(unwrap(message).error, NTE_BAD_KEY);

    // Importing again writes a new key file in place of a link, never through it.
    fs::remove(key);
    // Known text in the link's target, so a write that followed the link would change it.
    write_file(elsewhere, "outside");
    fs::create_symlink(elsewhere, key);
    put("MY", id);
    EXPECT_EQ(read_host_file(elsewhere), "outside");
    // stat would follow a surviving link and report a regular file; lstat shows that the link
    // itself was replaced.
    ASSERT_EQ(::lstat(key.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(unwrap(message).error, 0u);
}

TEST_F(CertStore, BrokenFilesInAStoreAreSkippedAndTheRestStillWorks)
{
    pki_identity id = ca_.issue("user", 12, pooled_rsa_key(1));
    put("MY", id);
    put_crl("MY", ca_.crl_pem({{99, -60, 1}}));
    write_file(store_folder("MY") + "/garbage.crt", std::string(300, '\x02'));
    write_file(store_folder("MY") + "/truncated.pem", id.certificate_pem.substr(0, id.certificate_pem.size() / 2));
    write_file(store_folder("MY") + "/garbage.crl", "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n");
    // A folder with a certificate's file name must be passed over like the unreadable files.
    fs::create_directories(store_folder("MY") + "/folder.crt");

    HCERTSTORE store = CertOpenSystemStoreW(0, u"MY");
    store_closer c{store};
    int certificates = 0, crls = 0;
    // Each step passes the previous context back, which frees it, and the loop ends on null, so
    // nothing is left to free.
    for (PCCERT_CONTEXT x = CertEnumCertificatesInStore(store, nullptr); x; x = CertEnumCertificatesInStore(store, x))
        ++certificates;
    for (PCCRL_CONTEXT x = CertEnumCRLsInStore(store, nullptr); x; x = CertEnumCRLsInStore(store, x)) ++crls;
    EXPECT_EQ(certificates, 1);
    EXPECT_EQ(crls, 1);
    PCCERT_CONTEXT recipient = context_of(id);
    context_freer f{recipient};
    // Finding the key for a message also goes through the store, so the broken files must not stop
    // that path either.
    EXPECT_EQ(unwrap(wrap(recipient, "still")).content, "still");
}

TEST_F(CertStore, WrappingRefusesWhatCannotCarryTheKey)
{
    // A 256-bit RSA key has a 32-byte block. PKCS #1 v1.5 padding takes at least 11 of it, which
    // leaves 21 bytes, too few for the 24-byte triple-DES key.
    pki_identity short_key = ca_.issue("short", 13, short_rsa_key(256));
    pki_identity ec = ca_.issue("ec", 14, ec_key());
    pki_identity rsa = ca_.issue("rsa", 15, pooled_rsa_key(1));
    PCCERT_CONTEXT short_context = context_of(short_key), ec_context = context_of(ec), rsa_context = context_of(rsa);
    context_freer a{short_context}, b{ec_context}, c{rsa_context};
    DWORD error = 0;
    wrap(short_context, "k", &error);
    EXPECT_EQ(error, NTE_BAD_LEN);
    wrap(ec_context, "k", &error);
    // An elliptic-curve key cannot encrypt the content key the way an RSA key does, so the
    // recipient's algorithm is refused.
    EXPECT_EQ(error, CRYPT_E_UNKNOWN_ALGO);

    CRYPT_ENCRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = PKCS_7_ASN_ENCODING | X509_ASN_ENCODING;
    // An identifier other than the triple-DES one, with a recipient that would otherwise do, so
    // the content cipher is the reason for the refusal.
    para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>("2.16.840.1.101.3.4.1.42");
    // The same context twice: a count of 1 uses the first entry, a count of 2 tests that more than
    // one recipient is refused.
    PCCERT_CONTEXT recipients[] = {rsa_context, rsa_context};
    DWORD size = 0;
    EXPECT_FALSE(CryptEncryptMessage(&para, 1, recipients, reinterpret_cast<const BYTE*>("k"), 1, nullptr, &size));
    EXPECT_EQ(GetLastError(), CRYPT_E_UNKNOWN_ALGO);
    para.ContentEncryptionAlgorithm.pszObjId = const_cast<char*>(szOID_RSA_DES_EDE3_CBC);
    EXPECT_FALSE(CryptEncryptMessage(&para, 2, recipients, reinterpret_cast<const BYTE*>("k"), 1, nullptr, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    BYTE tiny[4];
    size = sizeof tiny;
    EXPECT_FALSE(CryptEncryptMessage(&para, 1, recipients, reinterpret_cast<const BYTE*>("k"), 1, tiny, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    // The room needed replaces the 4 passed in, so a caller can allocate and try again.
    EXPECT_GT(size, 256u);
    // A length beyond what the library's memory buffers take is refused
    // before anything is read (it was taken as text up to its first NUL).
    size = 0;
    // The literal holds one character and its NUL, so the claimed 2^31 + 1 bytes must be refused
    // from the number alone. As a signed 32-bit value it would be negative.
    EXPECT_FALSE(CryptEncryptMessage(&para, 1, recipients, reinterpret_cast<const BYTE*>("k"), 0x80000001u, nullptr,
                                     &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
}

TEST_F(CertStore, CrlEntriesAreFoundByIssuerAndSerial)
{
    test_ca other_ca("Other CA", 1);
    pki_identity id = ca_.issue("user", 16, pooled_rsa_key(1));
    // Both lists contain serial 16, but the certificate comes from the first CA. Matching by
    // serial alone would count two entries where one is expected.
    put_crl("CA", ca_.crl_pem({{15, -60, 1}, {16, -30, 8}}));
    put_crl("CA", other_ca.crl_pem({{16, -10, 1}}));
    PCCERT_CONTEXT context = context_of(id);
    context_freer f{context};
    HCERTSTORE store = CertOpenSystemStoreW(0, u"CA");
    store_closer c{store};
    int found = 0;
    for (PCCRL_CONTEXT crl = CertEnumCRLsInStore(store, nullptr); crl; crl = CertEnumCRLsInStore(store, crl)) {
        CRL_ENTRY* entry = nullptr;
        // The call succeeds also when the certificate is not listed; a null entry is what says so.
        ASSERT_TRUE(CertFindCertificateInCRL(context, crl, 0, nullptr, &entry));
        if (!entry) continue;
        ++found;
        EXPECT_EQ(bytes_of(entry->SerialNumber), id.serial_le);
        CERT_EXTENSION* reason = CertFindExtension(szOID_CRL_REASON_CODE, entry->cExtension, entry->rgExtension);
        ASSERT_NE(reason, nullptr);
        // The extension value is a DER ENUMERATED: tag 0A, length 01, value 08, the reason given
        // for serial 16 above.
        EXPECT_EQ(bytes_of(reason->Value), (std::vector<BYTE>{0x0a, 0x01, 0x08}));
    }
    EXPECT_EQ(found, 1);
}

TEST(CertFormat, ReasonCodesAsTextWithTheSizeProtocol)
{
    const struct {
        std::vector<BYTE> encoded;
        const char16_t* text;
    } cases[] = {
        {{0x0a, 0x01, 0x00}, u"Unspecified (0)"},
        {{0x0a, 0x01, 0x01}, u"Key Compromise (1)"},
        {{0x0a, 0x01, 0x08}, u"Remove From CRL (8)"},
    };
    for (const auto& c : cases) {
        DWORD size = 0;
        ASSERT_TRUE(CryptFormatObject(X509_ASN_ENCODING, 0, 0, nullptr, szOID_CRL_REASON_CODE, c.encoded.data(),
                                      DWORD(c.encoded.size()), nullptr, &size));
        // The size is in bytes and a char16_t takes two, hence the halving.
        std::u16string text(size / 2, u'\0');
        ASSERT_TRUE(CryptFormatObject(X509_ASN_ENCODING, 0, 0, nullptr, szOID_CRL_REASON_CODE, c.encoded.data(),
                                      DWORD(c.encoded.size()), text.data(), &size));
        // Going through c_str cuts the text at its first NUL, so a terminator counted in the size
        // does not spoil the comparison.
        EXPECT_EQ(std::u16string(text.c_str()), c.text);
        // Four bytes hold two characters, too few for these texts. The call must fail and put the
        // full size in place of the 4.
        DWORD small = 4;
        EXPECT_FALSE(CryptFormatObject(X509_ASN_ENCODING, 0, 0, nullptr, szOID_CRL_REASON_CODE, c.encoded.data(),
                                       DWORD(c.encoded.size()), text.data(), &small));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(small, size);
    }
    // Three broken encodings: a tag that is not ENUMERATED, a length of 5 with a single byte
    // following, and a byte left over after a complete value.
    for (const std::vector<BYTE>& bad : {std::vector<BYTE>{0x04, 0x01, 0x08}, std::vector<BYTE>{0x0a, 0x05, 0x08},
                                         std::vector<BYTE>{0x0a, 0x01, 0x08, 0x00}}) {
        DWORD size = 0;
        EXPECT_FALSE(CryptFormatObject(X509_ASN_ENCODING, 0, 0, nullptr, szOID_CRL_REASON_CODE, bad.data(),
                                       DWORD(bad.size()), nullptr, &size));
        EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
    }
}

TEST_F(CertStore, ImportsCheckTheKeyAndReadPkcs12)
{
    pki_identity id = ca_.issue("user", 17, pooled_rsa_key(1));
    std::string thumbprint;
    // The certificate is valid but the key belongs to another pair, so the import must fail before
    // anything is stored.
    EXPECT_EQ(wq::platform::certstore::import_certificate(u"MY", id.certificate_pem, pooled_rsa_key(2), thumbprint),
              NTE_BAD_KEY);
    EXPECT_EQ(wq::platform::certstore::import_certificate(u"MY", "not a certificate", "", thumbprint),
              CRYPT_E_ASN1_BADTAG);
    std::string p12 = make_pkcs12(id, "pass word");
    // A wrong password and a damaged file have to be told apart: the intact file gives 86, its
    // first 40 bytes an encoding error.
    EXPECT_EQ(wq::platform::certstore::import_pkcs12(u"MY", p12, "wrong", thumbprint), 86u);
    EXPECT_EQ(wq::platform::certstore::import_pkcs12(u"MY", p12.substr(0, 40), "pass word", thumbprint),
              CRYPT_E_ASN1_BADTAG);
    std::vector<wq::platform::certstore::certificate_summary> listed;
    // None of the four failed imports may have left a certificate in MY.
    EXPECT_EQ(wq::platform::certstore::list_certificates(u"MY", listed), CRYPT_E_NOT_FOUND);
    ASSERT_EQ(wq::platform::certstore::import_pkcs12(u"MY", p12, "pass word", thumbprint), 0u);
    EXPECT_EQ(thumbprint, id.thumbprint);
    ASSERT_EQ(wq::platform::certstore::list_certificates(u"MY", listed), 0u);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].has_private_key);
    EXPECT_EQ(listed[0].subject, "CN=user");
    EXPECT_EQ(listed[0].issuer, "CN=Test CA");
    // The serial is listed in hexadecimal: 17 is 11.
    EXPECT_EQ(listed[0].serial, "11");

    // A PEM file with the certificate and its key brings both.
    ASSERT_EQ(wq::platform::certstore::import_certificate(u"Other", id.certificate_pem + id.key_pem, "", thumbprint), 0u);
    ASSERT_EQ(wq::platform::certstore::list_certificates(u"Other", listed), 0u);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].has_private_key);

    // Copies never take the key; removal takes both.
    ASSERT_EQ(wq::platform::certstore::copy_certificate(u"MY", id.thumbprint, u"Disallowed"), 0u);
    ASSERT_EQ(wq::platform::certstore::list_certificates(u"Disallowed", listed), 0u);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].has_private_key);
    EXPECT_FALSE(fs::exists(store_folder("Disallowed") + "/" + id.thumbprint + ".key"));
    // MY still held its own certificate and key after the copy. Removing them deletes the key file
    // too, and a second removal finds nothing.
    ASSERT_EQ(wq::platform::certstore::remove_certificate(u"MY", id.thumbprint), 0u);
    EXPECT_FALSE(fs::exists(store_folder("MY") + "/" + id.thumbprint + ".key"));
    EXPECT_EQ(wq::platform::certstore::remove_certificate(u"MY", id.thumbprint), CRYPT_E_NOT_FOUND);
}

TEST_F(CertStore, Pkcs12WithoutPasswordOrWithoutKey)
{
    // Files made without a password key their MAC with no password at all,
    // others with the empty one; an empty password given reads both. A file
    // without a key brings its certificate alone.
    pki_identity id = ca_.issue("user", 19, pooled_rsa_key(1));
    // A null made_with means the file is made with no password, which is not the same as the empty
    // string.
    const struct {
        const char* name;
        const char* made_with;
        bool with_key;
        const char* given;
        DWORD expected;
    } cases[] = {
        {"no password, none given", nullptr, true, "", 0},
        {"empty password, none given", "", true, "", 0},
        {"no password, one given", nullptr, true, "x", 86},
        {"a password, none given", "x", true, "", 86},
        {"certificate only", "x", false, "x", 0},
        {"certificate only, no password", nullptr, false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the stores left by the previous case; otherwise a refused import would still find
        // one certificate listed.
        fs::remove_all(store_folder(""));
        std::string thumbprint;
        EXPECT_EQ(wq::platform::certstore::import_pkcs12(u"MY", make_pkcs12(id, c.made_with, c.with_key), c.given,
                                                         thumbprint),
                  c.expected);
        std::vector<wq::platform::certstore::certificate_summary> listed;
        // The return code is ignored because a refused import leaves nothing to list. The count
        // checked next covers both outcomes.
        wq::platform::certstore::list_certificates(u"MY", listed);
        ASSERT_EQ(listed.size(), c.expected == 0 ? 1u : 0u);
        if (!listed.empty()) {
            EXPECT_EQ(thumbprint, id.thumbprint);
            EXPECT_EQ(listed[0].thumbprint, id.thumbprint);
            EXPECT_EQ(listed[0].has_private_key, c.with_key);
        }
    }
}

TEST_F(CertStore, AFailedWriteLeavesTheStoreAsItWas)
{
    pki_identity id = ca_.issue("user", 18, pooled_rsa_key(1));
    // File names in the store, sorted because directory order is unspecified. A folder that does
    // not exist counts as empty, so the first check holds whether or not the failed import created
    // it.
    auto names = [&] {
        std::vector<std::string> found;
        if (fs::exists(store_folder("MY")))
            for (const auto& e : fs::directory_iterator(store_folder("MY"))) found.push_back(e.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    };
    std::string thumbprint;
    {
        // The fault is limited to this block, so the checks and the import that follow use the
        // normal write call.
        scoped_syscall_fault fault(&wq::platform::sys_calls::write, 2, ENOSPC);  // the certificate, after its key
        EXPECT_EQ(wq::platform::certstore::import_certificate(u"MY", id.certificate_pem, id.key_pem, thumbprint),
                  ERROR_DISK_FULL);
    }
    // The key that went in first is taken out again; no temporary file stays.
    EXPECT_EQ(names(), std::vector<std::string>{});
    put("MY", id);
    // Taken before the next fault, to show that the old certificate keeps its exact bytes.
    const std::string before = read_host_file(store_folder("MY") + "/" + id.thumbprint + ".crt");
    {
        // The failing step is the rename that would put the new certificate in place. No key is
        // given, so the key file from the good import has to stay as well.
        scoped_syscall_fault fault(&wq::platform::sys_calls::renameat, 1, EIO);
        // Any error will do here; what matters is the state of the folder checked below.
        EXPECT_NE(wq::platform::certstore::import_certificate(u"MY", id.certificate_pem, "", thumbprint), 0u);
    }
    EXPECT_EQ(names(), (std::vector<std::string>{id.thumbprint + ".crt", id.thumbprint + ".key"}));
    EXPECT_EQ(read_host_file(store_folder("MY") + "/" + id.thumbprint + ".crt"), before);
}

}  // namespace

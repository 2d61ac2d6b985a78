// wq-certstore: fills, lists and empties the current user's certificate
// stores (platform/certstore.h) of the platform root in force, for people
// and scripts.
#include <cctype>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/certstore.h"
#include "platform/messages.h"
#include "platform/text.h"

using namespace wq::platform;

namespace {

constexpr const char* usage =
    "usage: wq-certstore list [STORE]\n"
    "       wq-certstore import STORE CERTIFICATE [--key KEY]\n"
    "       wq-certstore import STORE FILE.p12 [--password-file FILE | --password-stdin]\n"
    "       wq-certstore add-crl STORE CRL\n"
    "       wq-certstore disallow THUMBPRINT [--from STORE]\n"
    "       wq-certstore remove STORE THUMBPRINT\n"
    "\n"
    "Stores are the user's system certificate stores: \"MY\" holds certificates\n"
    "with their private keys, \"Disallowed\" the distrusted ones, \"CA\" and\n"
    "\"Root\" authorities and CRLs; any other name makes a store of its own.\n"
    "Certificates and CRLs are PEM or DER; KEY is an unencrypted PEM private\n"
    "key (a PEM certificate file may carry its key too). A file ending in .p12\n"
    "or .pfx, or any file with --pkcs12, is PKCS #12; its password comes from\n"
    "the first line of a file or of the standard input, never the command line.\n"
    "disallow copies a certificate, never its key, from STORE (default \"MY\")\n"
    "into \"Disallowed\"; remove deletes a certificate together with its\n"
    "private key. Exit status: 0 done, 1 failed, 2 wrong usage.\n";

int usage_error()
{
    std::cerr << usage;
    return 2;
}

// Prints the code in hexadecimal with the system's text for it when there is one, and returns the
// exit status, so that callers can write "return fail(...)". std::dec puts the stream back, since
// the number base would otherwise stick.
int fail(const std::string& what, DWORD error)
{
    std::cerr << "wq-certstore: " << what << ": error 0x" << std::hex << error << std::dec;
    // The text may be null, which becomes an empty string here. Its trailing line ends are cut so
    // that the message stays on one line.
    std::string text = to_utf8(system_message_text(error) ? system_message_text(error) : u"");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::cerr << (text.empty() ? "" : " ") << text << "\n";
    return 1;
}

// Reads in binary mode, since DER and PKCS #12 are not text. An empty file is read successfully
// and leaves bytes empty; refusing it is left to the import.
bool read_file(const std::string& path, std::string& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Takes the password up to the line end and drops a carriage return, so a file saved with CRLF
// gives the same password as one with LF. Empty input gives an empty password.
std::string first_line(std::istream& in)
{
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Turns a file time, counted in units of 100 nanoseconds from 1601, into UTC text. Zero stands for
// no time and prints as "-".
std::string time_text(uint64_t file_time)
{
    if (file_time == 0) return "-";
    // Dividing by 10000000 gives seconds since 1601, and 11644473600 is the number of seconds from
    // 1601 to 1970. So 116444736000000000 becomes 0 and prints as 1970-01-01 00:00:00. The
    // subtraction is done in time_t, which is signed, so dates before 1970 come out negative
    // instead of wrapping round.
    time_t seconds = static_cast<time_t>(file_time / 10000000u) - static_cast<time_t>(11644473600);
    tm fields{};
    gmtime_r(&seconds, &fields);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &fields);
    return buffer;
}

// Only s is lower-cased, so the suffix has to be given in lower case: "ID.P12" ends with ".p12",
// but no name would match ".P12".
bool ends_with(const std::string& s, const std::string& suffix)
{
    if (s.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
    return true;
}

// Without a store it prints the store names; with one it prints the certificates and then the
// CRLs. main lets at most one argument through. If reading the CRLs fails, the certificate lines
// are already out and the status is 1.
int list(const std::vector<std::string>& args)
{
    if (args.empty()) {
        std::vector<std::u16string> names;
        DWORD listed = certstore::list_stores(names);
        if (listed) return fail("cannot list the stores", listed);
        for (const auto& name : names) std::cout << to_utf8(name) << "\n";
        return 0;
    }
    std::u16string store = from_utf8(args[0]);
    std::vector<certstore::certificate_summary> certificates;
    DWORD listed = certstore::list_certificates(store, certificates);
    if (listed) return fail("cannot list store " + args[0], listed);
    for (const auto& c : certificates) {
        // Both marks are five characters wide, which keeps the columns after them aligned.
        std::cout << c.thumbprint << (c.has_private_key ? "  key" : "  -  ") << "  subject: " << c.subject
                  << "  issuer: " << c.issuer << "  serial: " << c.serial << "  valid: " << time_text(c.not_before)
                  << " to " << time_text(c.not_after) << "\n";
    }
    std::vector<certstore::crl_summary> crls;
    listed = certstore::list_crls(store, crls);
    if (listed) return fail("cannot list the CRLs of store " + args[0], listed);
    for (const auto& c : crls)
        std::cout << "CRL  issuer: " << c.issuer << "  issued: " << time_text(c.this_update)
                  << "  entries: " << c.entries << "\n";
    return 0;
}

// Handles both kinds of import. The arguments are checked in full before any file is opened, so
// wrong usage leaves the store alone.
int import(const std::vector<std::string>& args)
{
    if (args.size() < 2) return usage_error();
    std::string key_file, password_file;
    bool password_stdin = false, pkcs12 = ends_with(args[1], ".p12") || ends_with(args[1], ".pfx");
    for (size_t i = 2; i < args.size(); ++i) {
        // An option that needs a value matches only when one follows. A "--key" at the very end
        // therefore falls through to the usage error.
        if (args[i] == "--key" && i + 1 < args.size()) key_file = args[++i];
        else if (args[i] == "--password-file" && i + 1 < args.size()) password_file = args[++i];
        else if (args[i] == "--password-stdin") password_stdin = true;
        else if (args[i] == "--pkcs12") pkcs12 = true;
        else return usage_error();
    }
    // A PKCS #12 file brings its own private key, so a separate key file contradicts it, whether
    // the format came from the ending or from --pkcs12.
    if (pkcs12 && !key_file.empty()) return usage_error();
    std::string bytes, key;
    if (!read_file(args[1], bytes)) return fail("cannot read " + args[1], ERROR_FILE_NOT_FOUND);
    if (!key_file.empty() && !read_file(key_file, key)) return fail("cannot read " + key_file, ERROR_FILE_NOT_FOUND);
    std::string thumbprint;
    DWORD done;
    if (pkcs12) {
        std::string password;
        // The password file wins when both sources are given, and the standard input is then left
        // unread. With neither, the import is tried with an empty password.
        if (!password_file.empty()) {
            std::ifstream in(password_file);
            if (!in) return fail("cannot read " + password_file, ERROR_FILE_NOT_FOUND);
            password = first_line(in);
        } else if (password_stdin) {
            password = first_line(std::cin);
        }
        done = certstore::import_pkcs12(from_utf8(args[0]), bytes, password, thumbprint);
        std::fill(password.begin(), password.end(), '\0');
    } else {
        done = certstore::import_certificate(from_utf8(args[0]), bytes, key, thumbprint);
    }
    // The result is looked at only after this, so a refused import passes through the same
    // overwriting as one that worked.
    std::fill(key.begin(), key.end(), '\0');
    if (pkcs12) std::fill(bytes.begin(), bytes.end(), '\0');
    if (done) return fail("cannot import " + args[1], done);
    // The thumbprint is the only standard output, so a script can pass it on to disallow or
    // remove.
    std::cout << thumbprint << "\n";
    return 0;
}

// The store functions return zero for success, which here becomes exit status 0; any other value
// is reported by fail and becomes 1.
int add_crl(const std::vector<std::string>& args)
{
    if (args.size() != 2) return usage_error();
    std::string bytes;
    if (!read_file(args[1], bytes)) return fail("cannot read " + args[1], ERROR_FILE_NOT_FOUND);
    DWORD done = certstore::add_crl(from_utf8(args[0]), bytes);
    return done ? fail("cannot add the CRL " + args[1], done) : 0;
}

// The thumbprint comes first and "--from STORE" may only follow it, so exactly one or three
// arguments are accepted.
int disallow(const std::vector<std::string>& args)
{
    std::string from = "MY";
    if (args.size() == 3 && args[1] == "--from") from = args[2];
    else if (args.size() != 1) return usage_error();
    // This is a copy: the certificate also stays in the store it came from.
    DWORD done = certstore::copy_certificate(from_utf8(from), args[0], u"Disallowed");
    return done ? fail("cannot disallow " + args[0], done) : 0;
}

int remove(const std::vector<std::string>& args)
{
    if (args.size() != 2) return usage_error();
    DWORD done = certstore::remove_certificate(from_utf8(args[0]), args[1]);
    return done ? fail("cannot remove " + args[1], done) : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage_error();
    if (args[0] == "--help" || args[0] == "-h") {
        std::cout << usage;
        return 0;
    }
    std::string command = args[0];
    // The command was copied into its own string before this, because erasing moves the later
    // arguments down. From here on args[0] is the first operand, as the command functions expect.
    args.erase(args.begin());
    // list is the one command whose argument count is checked here; the others check their own.
    if (command == "list") return args.size() <= 1 ? list(args) : usage_error();
    if (command == "import") return import(args);
    if (command == "add-crl") return add_crl(args);
    if (command == "disallow") return disallow(args);
    if (command == "remove") return remove(args);
    return usage_error();
}

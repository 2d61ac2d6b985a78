// wq-reg: reads and writes the settings store (platform/registry.h) of the
// platform root in force, for people and scripts.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"

using namespace wq::platform;
using namespace wq::platform::registry;

namespace {

constexpr const char* usage =
    "usage: wq-reg set KEY NAME TEXT\n"
    "       wq-reg set KEY NAME --dword NUMBER\n"
    "       wq-reg set KEY NAME --hex[(TYPE)] BYTES     (BYTES like 01,ff,2a)\n"
    "       wq-reg get KEY [NAME]\n"
    "       wq-reg delete KEY [NAME]\n"
    "       wq-reg create KEY\n"
    "KEY begins with HKEY_LOCAL_MACHINE (HKLM), HKEY_CURRENT_USER (HKCU) or\n"
    "HKEY_USERS (HKU); NAME \"@\" or \"\" is the key's default value.\n";

int fail(const std::string& what, DWORD error)
{
    std::cerr << "wq-reg: " << what << ": error " << error << "\n";
    return 1;
}

std::u16string value_name(const std::string& arg) { return arg == "@" ? std::u16string() : from_utf8(arg); }

bool parse_number(const std::string& text, DWORD& value)
{
    if (text.empty()) return false;
    int base = 10;
    size_t at = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    }
    uint64_t n = 0;
    for (; at < text.size(); ++at) {
        char c = text[at];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
        if (d >= base) return false;
        n = n * base + static_cast<uint64_t>(d);
        if (n > 0xffffffffu) return false;
    }
    value = static_cast<DWORD>(n);
    return true;
}

bool parse_bytes(const std::string& text, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        DWORD v = 0;
        if (item.empty() || item.size() > 2 || !parse_number("0x" + item, v)) return false;
        bytes.push_back(static_cast<uint8_t>(v));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

void print_value(DWORD type, const std::vector<uint8_t>& data)
{
    if ((type == REG_SZ || type == REG_EXPAND_SZ) && data.size() % 2 == 0) {
        std::u16string text;
        for (size_t i = 0; i + 1 < data.size(); i += 2) {
            char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
            if (c == 0) break;
            text.push_back(c);
        }
        std::cout << to_utf8(text);
    } else if (type == REG_DWORD && data.size() == 4) {
        DWORD n = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<DWORD>(data[3]) << 24);
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "0x%08x (%u)", n, n);
        std::cout << buffer;
    } else {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "hex(%x):", type);
        std::cout << buffer;
        for (size_t i = 0; i < data.size(); ++i) {
            std::snprintf(buffer, sizeof buffer, "%s%02x", i ? "," : "", data[i]);
            std::cout << buffer;
        }
    }
}

int get(root_key root, const std::u16string& path, const std::string& full, const std::string* name)
{
    key k;
    DWORD opened = open_key(root, path, KEY_READ, k);
    if (opened != ERROR_SUCCESS) return fail("cannot open " + full, opened);
    if (name) {
        DWORD type = 0, size = 0;
        std::u16string n = value_name(*name);
        DWORD queried = k.query_value(n, &type, nullptr, &size);
        if (queried != ERROR_SUCCESS) return fail("cannot read " + *name, queried);
        std::vector<uint8_t> data(size);
        queried = k.query_value(n, &type, data.data(), &size);
        if (queried != ERROR_SUCCESS) return fail("cannot read " + *name, queried);
        data.resize(size);
        print_value(type, data);
        std::cout << "\n";
        return 0;
    }
    std::u16string sub;
    for (DWORD i = 0; k.enum_subkey(i, sub) == ERROR_SUCCESS; ++i) std::cout << "[" << to_utf8(sub) << "]\n";
    std::u16string n;
    DWORD type = 0;
    std::vector<uint8_t> data;
    for (DWORD i = 0; k.enum_value(i, n, type, data) == ERROR_SUCCESS; ++i) {
        std::cout << (n.empty() ? std::string("@") : to_utf8(n)) << " = ";
        print_value(type, data);
        std::cout << "\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) {
        std::cerr << usage;
        return 2;
    }
    const std::string& command = args[0];
    root_key root;
    std::u16string path;
    if (!split_root(from_utf8(args[1]), root, path)) {
        std::cerr << "wq-reg: unknown root in " << args[1] << "\n" << usage;
        return 2;
    }
    if (command == "get" && args.size() <= 3) return get(root, path, args[1], args.size() == 3 ? &args[2] : nullptr);
    if (command == "create" && args.size() == 2) {
        DWORD r = create_key(root, path);
        return r == ERROR_SUCCESS ? 0 : fail("cannot create " + args[1], r);
    }
    if (command == "delete" && args.size() <= 3) {
        DWORD r = args.size() == 3 ? delete_value(root, path, value_name(args[2])) : delete_key(root, path);
        return r == ERROR_SUCCESS ? 0 : fail("cannot delete", r);
    }
    if (command == "set" && args.size() == 4) {
        DWORD r = write_string(root, path, value_name(args[2]), from_utf8(args[3]));
        return r == ERROR_SUCCESS ? 0 : fail("cannot write " + args[2], r);
    }
    if (command == "set" && args.size() == 5 && args[3] == "--dword") {
        DWORD n = 0;
        if (!parse_number(args[4], n)) {
            std::cerr << "wq-reg: not a 32-bit number: " << args[4] << "\n";
            return 2;
        }
        DWORD r = write_dword(root, path, value_name(args[2]), n);
        return r == ERROR_SUCCESS ? 0 : fail("cannot write " + args[2], r);
    }
    if (command == "set" && args.size() == 5 && args[3].rfind("--hex", 0) == 0) {
        DWORD type = REG_BINARY;
        std::string option = args[3].substr(5);
        if (!option.empty() &&
            (option.size() < 3 || option.front() != '(' || option.back() != ')' ||
             !parse_number("0x" + option.substr(1, option.size() - 2), type))) {
            std::cerr << "wq-reg: bad type in " << args[3] << "\n";
            return 2;
        }
        std::vector<uint8_t> bytes;
        if (!parse_bytes(args[4], bytes)) {
            std::cerr << "wq-reg: bad bytes: " << args[4] << "\n";
            return 2;
        }
        DWORD r = write_value(root, path, value_name(args[2]), type, bytes.data(), static_cast<DWORD>(bytes.size()));
        return r == ERROR_SUCCESS ? 0 : fail("cannot write " + args[2], r);
    }
    std::cerr << usage;
    return 2;
}

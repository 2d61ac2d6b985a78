// Documents in files: reading a whole file and deciding its encoding
// (UTF-16LE after the mark 0xff 0xfe, else 8-bit text in UTF-8 or the
// default code page as its declaration says), and writing UTF-16LE with the
// mark. Files are reached through platform/files.h by logical path.
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/secure_memory.h"
#include "platform/files.h"
#include "platform/text.h"
#include "xml/xml_model.h"
#include "xml/xml_syntax.h"

namespace {

using wq::platform::file;

// Reads and writes go in pieces of this size, below what one call can count.
constexpr DWORD io_chunk = 1u << 30;

// A converted text that may hold secrets, wiped when it goes.
struct wiped_u16string {
    std::u16string text;
    ~wiped_u16string() { WQ_secure_wipe(text.data(), text.size() * sizeof(char16_t)); }
};

// A file's bytes, read into 16-bit units so that UTF-16LE text can be
// parsed where it lies, with a zero unit after them; wiped when it goes.
struct file_contents {
    std::unique_ptr<char16_t[]> units;
    size_t capacity = 0;  // units
    size_t bytes = 0;
    ~file_contents()
    {
        if (units) WQ_secure_wipe(units.get(), capacity * sizeof(char16_t));
    }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(units.get()); }
};

bool read_whole(file& f, file_contents& contents)
{
    uint64_t size = 0;
    if (!f.size(&size) || size == 0) return false;
    if (size > SIZE_MAX / 2 - 2) return false;
    if (!f.seek_to(0)) return false;
    const size_t units = (static_cast<size_t>(size) + 1) / 2;
    contents.units.reset(new char16_t[units + 1]);
    contents.capacity = units + 1;
    contents.units[units - 1] = 0;
    contents.units[units] = 0;
    contents.bytes = static_cast<size_t>(size);
    auto* out = reinterpret_cast<uint8_t*>(contents.units.get());
    size_t done_total = 0;
    while (done_total < contents.bytes) {
        const size_t left = contents.bytes - done_total;
        const DWORD want = left > io_chunk ? io_chunk : static_cast<DWORD>(left);
        DWORD done = 0;
        if (!f.read(out + done_total, want, &done)) return false;
        // The file got shorter while it was read: not the file its size said.
        if (done == 0) return false;
        done_total += done;
    }
    return true;
}

}  // namespace

BOOL WQXML_doc::load_bytes(const uint8_t* bytes, size_t size)
{
    if (!bytes || size == 0) return 0;
    if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        // A trailing odd byte is left out.
        const size_t units = (size - 2) / 2;
        WQXML_text text;
        text.reserve(units);
        char16_t piece[512];
        for (size_t done = 0; done < units;) {
            const size_t count = units - done < 512 ? units - done : 512;
            const uint8_t* from = bytes + 2 + 2 * done;
            for (size_t i = 0; i < count; ++i)
                piece[i] = static_cast<char16_t>(from[2 * i] | (from[2 * i + 1] << 8));
            text.append(piece, count);
            done += count;
        }
        WQ_secure_wipe(piece, sizeof piece);
        return load_string(text.c_str());
    }
    const void* zero = std::memchr(bytes, 0, size);
    const size_t length = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes) : size;
    const std::string_view narrow(reinterpret_cast<const char*>(bytes), length);

    wiped_u16string text;
    text.text = wq::platform::multi_byte_to_wide(wq::platform::CP_ACP, narrow);
    WQXML_text encoding;
    wq::xml::sniff_encoding(text.text.c_str(), encoding);
    if (WQXML_equal_names(encoding.view(), u"UTF-8")) {
        wiped_u16string utf8;
        utf8.text = wq::platform::multi_byte_to_wide(wq::platform::CP_UTF8, narrow);
        return load_string(utf8.text.c_str());
    }
    return load_string(text.text.c_str());
}

BOOL WQXML_doc::load_handle(file& f)
{
    if (!f.valid()) return 0;
    file_contents contents;
    if (!read_whole(f, contents)) return 0;
    const uint8_t* bytes = contents.data();
    if constexpr (std::endian::native == std::endian::little) {
        if (contents.bytes >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
            // A trailing odd byte is left out.
            contents.units[contents.bytes / 2] = 0;
            return load_string(contents.units.get() + 1);
        }
    }
    return load_bytes(bytes, contents.bytes);
}

BOOL WQXML_doc::load_file(const char16_t* path)
{
    if (!path) return 0;
    file f = file::open(path, wq::platform::access_read, wq::platform::share_read,
                        wq::platform::disposition::open_existing);
    if (!f.valid()) return 0;
    const BOOL loaded = load_handle(f);
    f.close();
    return loaded;
}

BOOL WQXML_doc::save_handle(file& f)
{
    if (!root_ || !f.valid()) return 0;
    struct text_owner {
        char16_t* text;
        ~text_owner() { WQXML_free_string(text); }
    } serialised{to_string()};
    const size_t units = std::char_traits<char16_t>::length(serialised.text);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(serialised.text);
    WQ_secure_bytes swapped;
    if constexpr (std::endian::native != std::endian::little) {
        swapped.resize(units * 2);
        for (size_t i = 0; i < units; ++i) {
            swapped[2 * i] = static_cast<uint8_t>(serialised.text[i] & 0xFF);
            swapped[2 * i + 1] = static_cast<uint8_t>(serialised.text[i] >> 8);
        }
        bytes = swapped.data();
    }
    const size_t total = units * 2;
    size_t written = 0;
    while (written < total) {
        const size_t left = total - written;
        const DWORD want = left > io_chunk ? io_chunk : static_cast<DWORD>(left);
        DWORD done = 0;
        // A short write is a failed save, not a saved document.
        if (!f.write(bytes + written, want, &done) || done != want) return 0;
        written += done;
    }
    return 1;
}

BOOL WQXML_doc::save_file(const char16_t* path)
{
    if (!root_ || !path) return 0;
    file f = file::open(path, wq::platform::access_read | wq::platform::access_write, wq::platform::share_read,
                        wq::platform::disposition::create_always);
    if (!f.valid()) return 0;
    const BOOL saved = save_handle(f);
    f.close();
    return saved;
}

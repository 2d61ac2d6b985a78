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

// A file's bytes, held in 16-bit units so that UTF-16LE text is parsed
// where it lies, with a zero unit after them; wiped when it goes.
class file_contents {
 public:
    // Room for size bytes (size > 0).
    explicit file_contents(size_t size)
        : units_(size / 2 + 1), block_(new char16_t[units_ + 1]), bytes_(size)
    {
        // The half-filled last unit of an odd size reads as its one byte.
        block_[units_ - 1] = 0;
        block_[units_] = 0;
    }
    ~file_contents() { WQ_secure_wipe(block_.get(), (units_ + 1) * sizeof(char16_t)); }
    file_contents(const file_contents&) = delete;
    file_contents& operator=(const file_contents&) = delete;

    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(block_.get()); }
    size_t size() const { return bytes_; }

    // Loads the bytes into doc as the file loader decodes them.
    BOOL load_into(WQXML_doc& doc);

 private:
    size_t units_;
    std::unique_ptr<char16_t[]> block_;
    size_t bytes_;
};

BOOL file_contents::load_into(WQXML_doc& doc)
{
    const uint8_t* b = bytes();
    if (bytes_ >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        // UTF-16LE after the mark; a trailing odd byte is left out.
        const size_t units = bytes_ / 2;
        block_[units] = 0;
        if constexpr (std::endian::native != std::endian::little) {
            for (size_t i = 1; i < units; ++i)
                block_[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
        }
        return doc.load_string(block_.get() + 1);
    }
    // 8-bit text up to the first zero byte, in the code page its
    // declaration names.
    const void* zero = std::memchr(b, 0, bytes_);
    const size_t length = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - b) : bytes_;
    const std::string_view narrow(reinterpret_cast<const char*>(b), length);

    wiped_u16string text;
    text.text = wq::platform::multi_byte_to_wide(wq::platform::CP_ACP, narrow);
    WQXML_text encoding;
    wq::xml::sniff_encoding(text.text.c_str(), encoding);
    if (WQXML_equal_names(encoding.view(), u"UTF-8")) {
        wiped_u16string utf8;
        utf8.text = wq::platform::multi_byte_to_wide(wq::platform::CP_UTF8, narrow);
        return doc.load_string(utf8.text.c_str());
    }
    return doc.load_string(text.text.c_str());
}

bool read_whole(file& f, std::unique_ptr<file_contents>& contents)
{
    uint64_t size = 0;
    if (!f.size(&size) || size == 0 || size > wq::xml::max_file_bytes) return false;
    if (!f.seek_to(0)) return false;
    contents = std::make_unique<file_contents>(static_cast<size_t>(size));
    uint8_t* out = contents->bytes();
    size_t done_total = 0;
    while (done_total < contents->size()) {
        const size_t left = contents->size() - done_total;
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
    if (!bytes || size == 0 || size > wq::xml::max_file_bytes) return 0;
    file_contents contents(size);
    std::memcpy(contents.bytes(), bytes, size);
    return contents.load_into(*this);
}

BOOL WQXML_doc::load_handle(file& f)
{
    if (!f.valid()) return 0;
    std::unique_ptr<file_contents> contents;
    if (!read_whole(f, contents)) return 0;
    return contents->load_into(*this);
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

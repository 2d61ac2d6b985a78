// The store file: loading it with its limits, the signature of a password
// store, the backup and restore steps, and the commit that puts a new
// document in place through a temporary file, so that neither a failed write
// nor a crash, a kill or a pulled stick can leave a truncated store.
#include <cstring>
#include <new>

#include "crypto/crypto_lib.h"
#include "foundation/trace.h"
#include "keystore/key_store.h"
#include "platform/child_process.h"
#include "platform/error.h"
#include "platform/files.h"
#include "xml/xml.h"

namespace {

using wq::platform::file;

// Reads and writes go in pieces that one call can count.
constexpr DWORD io_piece = 1u << 30;

// The name of a commit's temporary file: "." + store name + ".tmp-" and 16
// random hexadecimal digits. It begins with a dot and does not end in ".wks",
// so no store search ("*.wks") ever returns it.
constexpr const char16_t* temporary_infix = u".tmp-";
constexpr const char16_t* temporary_pattern = u".*.wks.tmp-*";

WQ_path temporary_path(const WQ_path& path)
{
    uint8_t random[8];
    if (!wq::platform::os_random_bytes(random, sizeof random)) return WQ_path();
    static const char16_t digits[] = u"0123456789abcdef";
    WQ_string name(u".");
    name.append(path.file_name());
    name.append(temporary_infix);
    char16_t hex[2 * sizeof random + 1] = {};
    for (size_t i = 0; i < sizeof random; ++i) {
        hex[2 * i] = digits[random[i] >> 4];
        hex[2 * i + 1] = digits[random[i] & 0xf];
    }
    name.append(hex);
    return path.parent().join(WQ_path(name));
}

// Writes the whole document to an open file and flushes it to the medium.
bool save_and_flush(WQ_xml_doc* document, file& f) { return document->save_handle(f) && f.flush(); }

// Whether a failed rename over the store means the file system cannot do it
// at all (rather than that this attempt failed).
bool rename_unsupported(DWORD error)
{
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER;
}

// Flushes the folder of path to the medium. A file system that has no flush
// for folders at all (EINVAL, ENOTSUP) cannot do better: refusing every store
// there would keep none safer.
bool flush_folder(const WQ_path& path)
{
    // A bare file name lies in the current folder.
    WQ_path folder = path.parent();
    if (!folder.has_text()) folder = path.full_path().parent();
    if (wq::platform::flush_directory(folder.view())) return true;
    const DWORD error = wq::platform::get_last_error();
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED;
}

// Removes what crashed commits left in the folder; a name that cannot be
// removed ends the sweep.
void remove_leftover_temporaries(const WQ_path& folder)
{
    const WQ_path pattern = folder.join(WQ_path(temporary_pattern));
    for (int i = 0; i < 64; ++i) {
        wq::platform::find_data found;
        if (!wq::platform::find_first_file(pattern.view(), found)) return;
        if (!wq::platform::delete_file(folder.join(WQ_path(found.name.c_str())).view())) return;
    }
}

// Puts bytes (or the document, when bytes is null) at path through a new
// temporary file: written, flushed, renamed over, folder flushed. The last
// error tells why it failed; nothing of the temporary stays behind.
enum class replace_step { created, written, renamed, done };

replace_step replace_through_temporary(const WQ_path& path, WQ_xml_doc* document, const uint8_t* bytes,
                                       size_t size, bool replace = true)
{
    const WQ_path temporary = temporary_path(path);
    if (!temporary.has_text()) return replace_step::created;
    file f = file::open(temporary.view(), wq::platform::access_read | wq::platform::access_write,
                        wq::platform::share_none, wq::platform::disposition::create_new);
    if (!f.valid()) return replace_step::created;
    bool written = false;
    if (document) {
        written = save_and_flush(document, f);
    } else {
        written = true;
        for (size_t done = 0; written && done < size;) {
            const DWORD want = size - done > io_piece ? io_piece : static_cast<DWORD>(size - done);
            DWORD count = 0;
            written = f.write(bytes + done, want, &count) && count == want;
            done += count;
        }
        written = written && f.flush();
    }
    const DWORD error = wq::platform::get_last_error();
    f.close();
    if (!written) {
        wq::platform::delete_file(temporary.view());
        wq::platform::set_last_error(error);
        return replace_step::created;
    }
    if (!wq::platform::move_file(temporary.view(), path.view(), replace)) {
        const DWORD rename_error = wq::platform::get_last_error();
        wq::platform::delete_file(temporary.view());
        wq::platform::set_last_error(rename_error);
        return replace_step::written;
    }
    if (!flush_folder(path)) return replace_step::renamed;
    return replace_step::done;
}

}  // namespace

bool YL_key_store::new_document(const char16_t* fn)
{
    WQ_xml_doc* fresh = nullptr;
    try {
        fresh = create_xml_doc();
    } catch (const std::bad_alloc&) {
        trace(fn, u"Out of memory error!\n");
        return false;
    }
    if (!fresh->create_new()) {
        fresh->release();
        trace(fn, u"Failed to create XML document!\n");
        return false;
    }
    if (document_) document_->release();
    document_ = fresh;
    return true;
}

bool YL_key_store::save_new_document(const char16_t* fn, const WQ_path& path)
{
    switch (replace_through_temporary(path, document_, nullptr, 0, false)) {
    case replace_step::done: return true;
    case replace_step::renamed:
        // In place but perhaps not on the medium: the creation failed.
        trace_last_error(fn);
        wq::platform::delete_file(path.view());
        return false;
    case replace_step::written:
        if (rename_unsupported(wq::platform::get_last_error())) break;
        trace_last_error(fn);
        return false;
    default:
        trace_last_error(fn);
        return false;
    }
    // A file system that cannot rename without replacing (network shares,
    // some sticks): the file is created exclusively at the path itself, so
    // it still takes only a free path, and is removed when it cannot be
    // written whole.
    file f = file::open(path.view(), wq::platform::access_read | wq::platform::access_write, wq::platform::share_none,
                        wq::platform::disposition::create_new);
    if (!f.valid()) {
        trace_last_error(fn);
        return false;
    }
    const bool saved = save_and_flush(document_, f);
    f.close();
    if (saved && flush_folder(path)) return true;
    trace_last_error(fn);
    wq::platform::delete_file(path.view());
    return false;
}

bool YL_key_store::load_document(const char16_t* fn, const WQ_path& path)
{
    if (!path.exists()) {
        trace(fn, u"Key store file does not exist!\n");
        return false;
    }
    file f = file::open(path.view(), wq::platform::access_read, wq::platform::share_read | wq::platform::share_delete,
                        wq::platform::disposition::open_existing);
    uint64_t size = 0;
    if (f.valid() && f.size(&size) && size > YL_key_store_size_limit) {
        trace(fn, u"Key store file is larger than the limit of %llu bytes!\n",
              static_cast<unsigned long long>(YL_key_store_size_limit));
        return false;
    }
    if (!f.valid() || !document_->load_handle(f)) {
        // A half-parsed tree is of no use to anyone.
        document_->clear();
        trace(fn, u"Unable to load XML document from file!\n");
        return false;
    }
    WQ_xml_node* root = document_->get_root();
    if (!root) {
        trace(fn, u"Unable to retreive root node!\n");
        return false;
    }
    // Without its document element the file is no store: reading it as an
    // empty one would let the first insert and commit overwrite it.
    if (!root->get_child(0, u"KeyStore")) {
        document_->clear();
        trace(fn, u"Key store contained no 'KeyStore' node!\n");
        return false;
    }
    note_key_count();
    return true;
}

bool YL_key_store::update_signature(const uint8_t session_key[YL_session_key_length])
{
    constexpr const char16_t* fn = u"YL_key_store::update_signature";
    WQ_xml_node* root = document_->get_root();
    WQ_secure_bytes text;
    for (const char16_t* part : {u"KeyStore/Protection/Password", u"KeyStore/Protection/History"}) {
        WQ_xml_node* node = root ? root->find_path(part) : nullptr;
        if (!node) continue;
        char16_t* all = node->get_all_text();
        for (const char16_t* c = all; c && *c; ++c) {
            text.push_back(static_cast<uint8_t>(*c & 0xff));
            text.push_back(static_cast<uint8_t>(*c >> 8));
        }
        document_->free_string(all);
    }
    size_t digest_length = 0;
    std::unique_ptr<uint8_t[]> digest = Crypto_lib::message_digest(text.data(), text.size(), &digest_length);
    if (!digest || digest_length < 20) {
        trace(fn, u"Unable to create message digest!\n");
        return false;
    }
    WQ_xml_node* protection = root ? root->find_path(u"KeyStore/Protection") : nullptr;
    if (!protection) {
        trace(fn, u"Could not find any protection node!\n");
        return false;
    }
    WQ_xml_node* signature = protection->get_child(0, u"Signature");
    if (!signature) signature = protection->add_child(u"Signature");
    if (!signature) {
        trace(fn, u"Could not create signature node!\n");
        return false;
    }
    if (!Crypto_lib::lib_encrypt_buffer(session_key, YL_session_initialisation_value(), digest.get(), 20)) {
        trace(fn, u"Unable to encrypt message digest!\n");
        return false;
    }
    signature->set_text(WQ_string(digest.get(), 20, 0).get_text());
    return true;
}

bool YL_key_store::read_contents(const WQ_path& path, WQ_secure_bytes& contents, bool& existed)
{
    constexpr const char16_t* fn = u"YL_key_store::read_contents";
    contents.clear();
    existed = false;
    if (!path.exists()) return false;
    existed = true;
    file f = file::open(path.view(), wq::platform::access_read, wq::platform::share_read | wq::platform::share_delete,
                        wq::platform::disposition::open_existing);
    if (!f.valid()) {
        trace(fn, u"Failed to open existing keystore file: %s\n", path.get_text());
        return false;
    }
    uint64_t size = 0;
    if (!f.size(&size)) {
        trace_last_error(fn);
        trace(fn, u"Failed to get the file size of the keystore file: %s\n", path.get_text());
        return false;
    }
    if (size >= (1ull << 32)) {
        trace(fn, u"Keystore size exceeds 4 GB!\n");
        return false;
    }
    if (size == 0) {
        trace(fn, u"Previous key store file was empty.\n");
        existed = false;
        return true;
    }
    // No store is this large; its bytes are not taken into memory.
    if (size > YL_key_store_size_limit) {
        trace(fn, u"Key store file is larger than the limit of %llu bytes!\n",
              static_cast<unsigned long long>(YL_key_store_size_limit));
        return false;
    }
    try {
        contents.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        trace(fn, u"Failed to allocate a buffer for the keystore file: %s\n", path.get_text());
        return false;
    }
    DWORD done = 0;
    if (!f.read(contents.data(), static_cast<DWORD>(size), &done) || done != size) {
        trace_last_error(fn);
        trace(fn, u"Failed to read keystore file: %s\n", path.get_text());
        contents.clear();
        return false;
    }
    f.close();
    return true;
}

bool YL_key_store::restore_contents(const WQ_path& path, const uint8_t* contents, size_t size)
{
    constexpr const char16_t* fn = u"YL_key_store::restore_contents";
    file f = file::open(path.view(), wq::platform::access_write, wq::platform::share_read | wq::platform::share_delete,
                        wq::platform::disposition::create_always);
    if (!f.valid()) {
        trace(fn, u"Failed to recreate keystore file: %s\n", path.get_text());
        return false;
    }
    bool written = true;
    for (size_t done = 0; written && done < size;) {
        const DWORD want = size - done > io_piece ? io_piece : static_cast<DWORD>(size - done);
        DWORD count = 0;
        written = f.write(contents + done, want, &count) && count == want;
        done += count;
    }
    if (!written || !f.flush()) {
        trace(fn, u"Failed to write back contents to recreated keystore file: %s\n", path.get_text());
        return false;
    }
    return true;
}

bool YL_key_store::commit_document(const char16_t* fn, const WQ_path& path)
{
    // A store that was neither opened nor created has no file to write.
    if (!path.has_text()) {
        trace(fn, u"The key store has no file!\n");
        return false;
    }
    WQ_xml_node* root = document_->get_root();
    // A store without keys does not stay on disk.
    if (!root || !root->find_path(u"KeyStore/Keys/Key")) return wq::platform::delete_file(path.view());

    WQ_secure_bytes backup;
    bool existed = false;
    if (!read_contents(path, backup, existed) && existed) {
        trace(fn, u"Failed to save previous keystore file!\n");
        return false;
    }
    switch (replace_through_temporary(path, document_, nullptr, 0)) {
    case replace_step::done:
        remove_leftover_temporaries(path.parent());
        return true;
    case replace_step::created:
        trace_last_error(fn);
        trace(fn, u"Failed to write the new keystore file: %s\n", path.get_text());
        return false;
    case replace_step::renamed:
        // The new file is in place but may not survive a power loss; the
        // answer must say the old store is there, so the old bytes go back.
        trace_last_error(fn);
        trace(fn, u"Failed to flush the keystore folder: %s\n", path.get_text());
        if (existed) replace_through_temporary(path, nullptr, backup.data(), backup.size());
        return false;
    case replace_step::written:
        break;
    }
    if (!rename_unsupported(wq::platform::get_last_error())) {
        trace_last_error(fn);
        trace(fn, u"Failed to replace the keystore file: %s\n", path.get_text());
        return false;
    }
    // A file system that cannot rename over a file: save in place and
    // write the backup back when that fails.
    file f = file::open(path.view(), wq::platform::access_read | wq::platform::access_write, wq::platform::share_read,
                        wq::platform::disposition::create_always);
    const bool saved = f.valid() && save_and_flush(document_, f);
    f.close();
    if (!saved && existed) restore_contents(path, backup.data(), backup.size());
    return saved;
}

// Bytes on a drive through load_file, as a key store from a stick reaches
// the system: the file is read from disk, decoded and parsed. What it loads
// must be what the same bytes give in memory, and saving it must write a
// file that loads back to the same document.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/sandbox.h"
#include "xml/xml_model.h"

namespace {

std::string sandbox_folder;
std::string document_path;

void remove_sandbox()
{
    std::error_code ignored;
    std::filesystem::remove_all(sandbox_folder, ignored);
}

struct text_holder {
    WQXML_doc& doc;
    char16_t* text;
    ~text_holder() { doc.free_string(text); }
};

bool same_text(const char16_t* a, const char16_t* b)
{
    return std::char_traits<char16_t>::length(a) == std::char_traits<char16_t>::length(b) &&
           std::char_traits<char16_t>::compare(a, b, std::char_traits<char16_t>::length(a)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char folder[] = "/tmp/wq-xml-file-fuzz-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    sandbox_folder = folder;
    std::atexit(remove_sandbox);
    // Drive C: is the host folder drives/c of the platform root.
    std::filesystem::create_directories(sandbox_folder + "/drives/c");
    std::filesystem::create_directories(sandbox_folder + "/dosdevices");
    std::filesystem::create_directory_symlink(sandbox_folder + "/drives/c", sandbox_folder + "/dosdevices/c:");
    ::setenv(wq::platform::sandbox_variable, sandbox_folder.c_str(), 1);
    document_path = sandbox_folder + "/drives/c/store.wks";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        std::ofstream out(document_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) std::abort();
    }
    WQXML_doc from_file;
    WQXML_doc from_bytes;
    const BOOL loaded = from_file.load_file(u"C:\\store.wks");
    if (loaded != from_bytes.load_bytes(data, size)) std::abort();
    if (!from_file.get_root()) return 0;

    text_holder written{from_file, from_file.to_string()};
    text_holder expected{from_bytes, from_bytes.to_string()};
    if (!same_text(written.text, expected.text)) std::abort();

    if (!from_file.save_file(u"C:\\saved.wks")) std::abort();
    WQXML_doc saved;
    WQXML_doc direct;
    if (saved.load_file(u"C:\\saved.wks") != direct.load_string(written.text)) std::abort();
    text_holder again{saved, saved.to_string()};
    text_holder direct_text{direct, direct.to_string()};
    if (!same_text(again.text, direct_text.text)) std::abort();
    return 0;
}

// Key-store documents of 100 to 100,000 keys, ours beside pugixml on the
// same UTF-16LE bytes (parse_default, encoding_utf16_le; pugixml keeps UTF-8
// inside), the two sides alternating ABBA in one run (bench/abba.h):
// - parse and serialise in a fresh thread (one that has done nothing before)
//   and in a steady one (the benchmark's own thread, which has parsed and
//   released many documents before), each checked against the other side's
//   tree first;
// - files of 10,000 keys loaded and saved;
// - the heap a 10,000-key parse takes at its peak and keeps, and how many
//   allocations it makes, counted by this program's own allocator (global
//   operator new and pugixml's allocation functions);
// - the cost per key from 100 to 100,000 keys;
// - a key list of 1,000 and 50,000 keys read by YL_encryption_keys::from_xml;
// - an element with thousands of attributes and a walk over thousands of
//   children by index, which must stay linear.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include "bench/abba.h"
#include "foundation/wq_string.h"
#include "keystore/key_records.h"
#include "platform/text.h"
#include "tests/fixtures/sandbox.h"
#include "xml/xml_memory.h"
#include "xml/xml_model.h"

// ---- counting allocator ------------------------------------------------------

namespace {

// The counters are shared by all threads, since operator new can be called from any of them. They
// move only while counting is true, and heap_of resets them before it turns counting on. Constant
// initialisation makes them usable by allocations that happen before main.
std::atomic<bool> counting{false};
std::atomic<long long> heap_now{0};
std::atomic<long long> heap_peak{0};
std::atomic<long long> heap_allocations{0};

// Adds the block's usable size, which may exceed the size asked for. note_release subtracts the
// same measure, so a block allocated and freed while counting nets to zero.
void note_allocation(void* p)
{
    if (!p || !counting.load(std::memory_order_relaxed)) return;
    const long long now = heap_now += static_cast<long long>(malloc_usable_size(p));
    ++heap_allocations;
    long long peak = heap_peak.load();
    // A failed exchange reloads peak with the current value, so the loop ends either when this
    // thread has stored now or when another thread has already stored a higher peak.
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
}

// Has to run before the block is freed, because malloc_usable_size needs a live block. A block
// taken before counting began and freed during it lowers heap_now, so that figure is a net change.
void note_release(void* p)
{
    if (!p || !counting.load(std::memory_order_relaxed)) return;
    heap_now -= static_cast<long long>(malloc_usable_size(p));
}

// Out of line, so that the compiler does not pair operator new with free.
[[gnu::noinline]] void* counted_allocate(size_t size)
{
    // malloc(0) may return null, which operator new would take for exhausted memory, so a request
    // for zero bytes asks for one.
    void* p = std::malloc(size ? size : 1);
    note_allocation(p);
    return p;
}

[[gnu::noinline]] void counted_free(void* p)
{
    note_release(p);
    std::free(p);
}

// By default pugixml takes its memory straight from malloc, which the replaced operator new would
// not see. These two functions bring it under the same counters, so both sides are measured alike.
void* pugi_allocate(size_t size) { return counted_allocate(size); }
void pugi_deallocate(void* p) { counted_free(p); }

}  // namespace

// The replaced forms of new and delete all go through counted_allocate and counted_free. They must
// stay paired: memory from malloc has to reach free, and a form that skipped the counters would
// unbalance heap_now.
void* operator new(size_t size)
{
    if (void* p = counted_allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size)
{
    if (void* p = counted_allocate(size)) return p;
    throw std::bad_alloc();
}
// The nothrow forms hand the null from a failed malloc to the caller instead of throwing.
void* operator new(size_t size, const std::nothrow_t&) noexcept { return counted_allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return counted_allocate(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

using wq::bench::abba;
using wq::bench::seconds_of;

// ---- documents ---------------------------------------------------------------

struct random_bits {
    // The state must not be zero, as xorshift would then yield zeros for ever. Each new
    // random_bits starts from this same value, so a document of a given size has the same content
    // in each run.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    uint32_t next()
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return static_cast<uint32_t>(x >> 16);
    }
};

std::u16string base64_of_random(random_bits& bits, size_t bytes)
{
    std::vector<uint8_t> raw(bytes);
    for (auto& b : raw) b = static_cast<uint8_t>(bits.next());
    // The view points into the temporary WQ_string, which dies at the end of this statement, so
    // the characters are copied into a string of their own.
    return std::u16string(WQ_string(raw.data(), raw.size(), 0).view());
}

std::u16string guid_text(random_bits& bits)
{
    // The last group's 12 digits come from two draws, 4 digits from a masked one and 8 from a full
    // one.
    return std::u16string(WQ_stringf(u"{%08X-%04X-%04X-%04X-%04X%08X}", bits.next(), bits.next() & 0xFFFF,
                                     bits.next() & 0xFFFF, bits.next() & 0xFFFF, bits.next() & 0xFFFF, bits.next())
                              .view());
}

void text_child(WQ_xml_node* parent, const char16_t* name, const std::u16string& text)
{
    parent->add_child(name)->set_text(text.c_str());
}

// A password key store as the store files are laid out, with keys keys.
WQ_xml_doc* key_store(int keys)
{
    // The caller owns the document this function returns and must release it, as sample_of does
    // after taking its text.
    random_bits bits;
    WQ_xml_doc* doc = create_xml_doc();
    doc->create_new();
    WQ_xml_node* store = doc->get_root()->add_child(u"KeyStore");
    WQ_xml_node* protection = store->add_child(u"Protection");
    text_child(protection, u"KeySalt", base64_of_random(bits, 32));
    WQ_xml_node* password = protection->add_child(u"Password");
    text_child(password, u"Verification", base64_of_random(bits, 32));
    text_child(password, u"SessionKey", base64_of_random(bits, 32));
    text_child(password, u"LastChanged", u"2024-02-29 23:59:59");
    WQ_xml_node* recovery = protection->add_child(u"Recovery");
    text_child(recovery, u"SessionKey", base64_of_random(bits, 32));
    text_child(recovery, u"RecoveryKey", guid_text(bits));
    text_child(recovery, u"RecoveryProvider", guid_text(bits));
    WQ_xml_node* history = protection->add_child(u"History");
    for (int i = 1; i <= 3; ++i)
        text_child(history, WQ_stringf(u"H%d", i).get_text(), base64_of_random(bits, 32));
    text_child(protection, u"Signature", base64_of_random(bits, 20));
    WQ_xml_node* list = store->add_child(u"Keys");
    for (int i = 0; i < keys; ++i) {
        // One identity is written to both KeyInfo and KeyData, which ties the two halves of a key
        // together.
        const std::u16string id = guid_text(bits);
        WQ_xml_node* key = list->add_child(u"Key");
        WQ_xml_node* info = key->add_child(u"KeyInfo");
        info->set_attribute(u"keyid", id.c_str());
        info->set_attribute(u"algorithm", u"AES");
        info->set_attribute(u"strength", u"256");
        // The ampersand in the name makes the serialisers escape and the parsers unescape a
        // character in each key.
        text_child(info, u"Name", std::u16string(WQ_stringf(u"Project files & notes %d", i).view()));
        text_child(info, u"InactivityTimeout", i % 2 ? u"default" : u"3600");
        text_child(info, u"CreationTime", u"2023-11-05 08:15:42");
        text_child(info, u"PersonalKey", i == 0 ? u"True" : u"False");
        WQ_xml_node* data = key->add_child(u"KeyData");
        data->set_attribute(u"keyid", id.c_str());
        data->set_attribute(u"public", u"false");
        data->set_attribute(u"dataformat", u"base64");
        text_child(data, u"Secret", base64_of_random(bits, 32));
    }
    return doc;
}

// A document made once: UTF-16 text and its UTF-16LE bytes with the mark.
struct sample {
    std::u16string text;
    std::string bytes;
};

const sample& sample_of(int keys)
{
    // Documents are cached by key count, so benchmarks of one size share a sample. The references
    // handed out stay valid because a std::map does not move its elements. There is no lock:
    // callers fetch the sample on the benchmark's thread before they start a fresh one.
    static std::map<int, sample> made;
    auto found = made.find(keys);
    if (found != made.end()) return found->second;
    WQ_xml_doc* doc = key_store(keys);
    char16_t* text = doc->to_string();
    sample s;
    s.text = text;
    // The text belongs to the document until it is given back, so it is copied into the sample
    // first and returned before the document is released.
    doc->free_string(text);
    doc->release();
    // Each UTF-16 unit takes two bytes, and copying them as they lie in memory gives UTF-16LE on a
    // little-endian machine.
    s.bytes.resize(s.text.size() * 2);
    std::memcpy(s.bytes.data(), s.text.data(), s.bytes.size());
    return made.emplace(keys, std::move(s)).first->second;
}

// With these flags pugixml makes no nodes for the declaration, comments, processing instructions
// or whitespace-only text, which is why the tree comparison need not account for them.
constexpr unsigned pugi_parse = pugi::parse_default;

// Owns one document and releases it on scope exit, including the early returns of the checks. It
// must not be copied, since both copies would release the same document.
struct doc_holder {
    WQ_xml_doc* doc = create_xml_doc();
    ~doc_holder() { doc->release(); }
};

bool ours_parse(WQ_xml_doc* doc, const sample& s) { return doc->load_string(s.text.c_str()) != 0; }

bool pugi_parse_into(pugi::xml_document& doc, const sample& s)
{
    // load_buffer works on a copy of its own, so the shared sample survives repeated parses. It
    // also clears what the document held before, which lets the timed loops reuse one document.
    // Naming the encoding skips detection.
    return static_cast<bool>(doc.load_buffer(s.bytes.data(), s.bytes.size(), pugi_parse, pugi::encoding_utf16_le));
}

// pugixml hands over its output in chunks through write, so each call appends to what is already
// there.
struct memory_writer : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

std::string pugi_serialise(pugi::xml_document& doc)
{
    memory_writer writer;
    doc.save(writer, "  ", pugi::format_default, pugi::encoding_utf16_le);
    // A member of a local object is not moved on return by itself. Without the explicit move the
    // whole text would be copied, and that copy would count against pugixml's time.
    return std::move(writer.out);
}

// ---- the same result on both sides ----------------------------------------------

std::string u8(const char16_t* text) { return wq::platform::to_utf8(text); }

// Whether our element and pugixml's have the same name, attributes in
// order, text and children, recursively. Why not, in where.
bool same_element(WQ_xml_node* ours, pugi::xml_node theirs, std::string& where)
{
    // Names and values are compared as UTF-8, the form pugixml keeps, so our UTF-16 text is
    // converted each time.
    if (u8(ours->get_name()) != theirs.name()) {
        where = "name " + u8(ours->get_name()) + " / " + theirs.name();
        return false;
    }
    pugi::xml_attribute b = theirs.first_attribute();
    for (int i = 0;; ++i) {
        WQ_xml_attrib* a = ours->get_attribute(i, nullptr);
        // Both lists are walked in step, and the first to run out decides. If ours has two
        // attributes and the other three, then at i = 2 a is null while b is set, and the elements
        // differ. Only when both end together does the check go on to the text.
        if (!a || !b) {
            if (a || b) where = "attribute count of " + u8(ours->get_name());
            if (a || b) return false;
            break;
        }
        if (u8(a->get_name()) != b.name() || u8(a->get_value()) != b.value()) {
            where = "attribute " + u8(a->get_name()) + " of " + u8(ours->get_name());
            return false;
        }
        b = b.next_attribute();
    }
    // child_value gives the first text node's content, or an empty string when the element has
    // none.
    if (u8(ours->get_text()) != theirs.child_value()) {
        where = "text of " + u8(ours->get_name());
        return false;
    }
    // pugixml keeps text as child nodes beside the elements, so the loop below skips whatever is
    // not an element before it pairs a child with ours.
    pugi::xml_node c = theirs.first_child();
    for (int i = 0;; ++i) {
        while (c && c.type() != pugi::node_element) c = c.next_sibling();
        WQ_xml_node* o = ours->get_child(i, nullptr);
        if (!o || !c) {
            if (o || c) where = "children of " + u8(ours->get_name());
            // True only if both sides ran out of children at the same index.
            return !o && !c;
        }
        // The innermost mismatch has already filled where, so it is passed up unchanged. The
        // recursion goes as deep as the document nests.
        if (!same_element(o, c, where)) return false;
        c = c.next_sibling();
    }
}

// Our tree hangs from its declaration root, pugixml's from the document.
bool same_document(WQ_xml_doc* ours, pugi::xml_document& theirs, std::string& where)
{
    WQ_xml_node* root = ours->get_root();
    // Only top-level elements are paired, by the same skipping walk that same_element uses for
    // children.
    pugi::xml_node c = theirs.first_child();
    for (int i = 0;; ++i) {
        while (c && c.type() != pugi::node_element) c = c.next_sibling();
        WQ_xml_node* o = root->get_child(i, nullptr);
        if (!o || !c) {
            if (o || c) where = "document elements";
            return !o && !c;
        }
        if (!same_element(o, c, where)) return false;
        c = c.next_sibling();
    }
}

// Both parsers read the sample to the same tree.
std::string check_parse(const sample& s)
{
    // An empty answer means the trees agree. parse and heap call this before measuring, so that a
    // side which drops content cannot win by doing less work.
    doc_holder ours;
    pugi::xml_document theirs;
    if (!ours_parse(ours.doc, s)) return "our parse failed";
    if (!pugi_parse_into(theirs, s)) return "pugixml's parse failed";
    std::string where;
    if (!same_document(ours.doc, theirs, where)) return "trees differ: " + where;
    return "";
}

// Each side's serialised text reads back, with the other side's parser, to
// the tree that was serialised.
std::string check_serialise(const sample& s)
{
    doc_holder ours;
    pugi::xml_document theirs;
    // Both trees come from one sample, and each is then written and read back crosswise. The two
    // texts are never compared with each other, so they may differ in layout as long as the trees
    // match.
    if (!ours_parse(ours.doc, s) || !pugi_parse_into(theirs, s)) return "parse failed";
    std::string where;
    {
        char16_t* text = ours.doc->to_string();
        sample written;
        written.text = text;
        ours.doc->free_string(text);
        // Only bytes is read by pugixml's parser, while text is the copy that outlives
        // free_string.
        written.bytes.assign(reinterpret_cast<const char*>(written.text.data()), written.text.size() * 2);
        pugi::xml_document back;
        if (!pugi_parse_into(back, written)) return "our text does not read back";
        if (!same_document(ours.doc, back, where)) return "our text reads back differently: " + where;
    }
    {
        const std::string bytes = pugi_serialise(theirs);
        sample written;
        // The way back: two bytes make one UTF-16 unit. ours_parse reads text alone, so the bytes
        // of this sample stay empty.
        written.text.assign(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
        doc_holder back;
        if (!ours_parse(back.doc, written)) return "pugixml's text does not read back";
        if (!same_document(back.doc, theirs, where)) return "pugixml's text reads back differently: " + where;
    }
    return "";
}

// ---- thread states ---------------------------------------------------------------

// Runs work on a thread of its own that has done nothing before and
// answers what work answered.
template <class Work>
double on_fresh_thread(Work&& work)
{
    double seconds = 0;
    // The work times itself and returns seconds, so starting and ending the thread is not in the
    // figure. The join makes the thread's write to seconds visible here.
    std::thread([&] { seconds = work(); }).join();
    return seconds;
}

// Parses and releases a dozen documents with each side on this thread, so
// that whatever either side keeps per thread is in the state a long-running
// thread leaves it in.
void make_this_thread_steady()
{
    const sample& s = sample_of(10000);
    for (int i = 0; i < 12; ++i) {
        doc_holder ours;
        ours_parse(ours.doc, s);
        pugi::xml_document theirs;
        pugi_parse_into(theirs, s);
    }
}

// These words become part of the result names. print_figures looks up "parse_" + keys + "_steady",
// so a change here must be made there too.
std::string state_name(bool fresh) { return fresh ? "fresh" : "steady"; }

// ---- parse and serialise -------------------------------------------------------

int parse_batch(int keys, bool fresh) { return fresh ? 1 : keys >= 20000 ? 1 : 20000 / keys; }

void parse(benchmark::State& state, int keys, bool fresh)
{
    const std::string name = "parse_" + std::to_string(keys) + "_" + state_name(fresh);
    const sample& s = sample_of(keys);
    if (std::string why = check_parse(s); !why.empty()) return wq::bench::fail(state, name, why);
    // A fresh thread gets one parse, as a second would no longer be fresh. A steady one gets
    // enough to handle about 20,000 keys: 200 parses of 100 keys, 20 of 1,000, 2 of 10,000, and a
    // single one of 100,000.
    const int ops = parse_batch(keys, fresh);
    bool ok = true;
    auto ours = [&] {
        auto run = [&] {
            // The document object is made before the timed part and destroyed after it, on the
            // same thread that parses.
            doc_holder d;
            return seconds_of([&] {
                // The &= always runs the parse and remembers a failure, where a short-circuiting
                // && would skip the remaining parses and shorten the time.
                for (int i = 0; i < ops; ++i) ok &= ours_parse(d.doc, s);
            });
        };
        return fresh ? on_fresh_thread(run) : run();
    };
    // Mirrors our side step for step, so that whatever the timed part includes or leaves out is
    // alike for both.
    auto theirs = [&] {
        auto run = [&] {
            pugi::xml_document d;
            return seconds_of([&] {
                for (int i = 0; i < ops; ++i) ok &= pugi_parse_into(d, s);
            });
        };
        return fresh ? on_fresh_thread(run) : run();
    };
    abba(state, name, ops, ours, theirs);
    if (!ok) wq::bench::fail(state, name, "a parse failed");
}

void serialise(benchmark::State& state, int keys, bool fresh)
{
    const std::string name = "serialise_" + std::to_string(keys) + "_" + state_name(fresh);
    const sample& s = sample_of(keys);
    if (std::string why = check_serialise(s); !why.empty()) return wq::bench::fail(state, name, why);
    // Unlike parse, the batch size ignores fresh: with 1,000 keys even a fresh thread serialises
    // 20 times in one measurement.
    const int ops = keys >= 20000 ? 1 : 20000 / keys;
    size_t ours_size = 0, their_size = 0;
    auto ours = [&] {
        auto run = [&] {
            doc_holder d;
            // The tree is built on the measuring thread but outside the timed part, so in the
            // fresh state that thread has done one parse before it serialises.
            ours_parse(d.doc, s);
            return seconds_of([&] {
                for (int i = 0; i < ops; ++i) {
                    char16_t* text = d.doc->to_string();
                    // Finding the length walks the whole text and is part of our timed work.
                    ours_size = std::char_traits<char16_t>::length(text);
                    d.doc->free_string(text);
                }
            });
        };
        return fresh ? on_fresh_thread(run) : run();
    };
    auto theirs = [&] {
        auto run = [&] {
            pugi::xml_document d;
            pugi_parse_into(d, s);
            return seconds_of([&] {
                for (int i = 0; i < ops; ++i) their_size = pugi_serialise(d).size();
            });
        };
        return fresh ? on_fresh_thread(run) : run();
    };
    abba(state, name, ops, ours, theirs);
    // Using both sizes keeps the compiler from treating the serialised results as unused.
    benchmark::DoNotOptimize(ours_size + their_size);
}

// Files live on the sandbox's drive C:, which the logical path names.
struct file_place {
    // box has to be declared before host: members are initialised in this order, and host is built
    // from the path that box.add_drive returns.
    wq::test::sandbox box;
    std::string host;
    file_place() : host(box.add_drive('C') + "/store.wks") {}
};

file_place& place()
{
    // Made on first use and kept until the program exits, so the load and save benchmarks share
    // one drive and one file.
    static file_place p;
    return p;
}

void load_file(benchmark::State& state, int keys)
{
    const std::string name = "load_file_" + std::to_string(keys);
    const sample& s = sample_of(keys);
    // The sample is written through the host path. Ours then opens it as C:\store.wks and pugixml
    // by the host path, so both read the same file.
    wq::test::write_host_file(place().host, s.bytes);
    {
        doc_holder ours;
        pugi::xml_document theirs;
        std::string where;
        // Checks the two loads and their trees once before timing. If a load itself fails, where
        // is still empty and the message ends without a detail.
        if (!ours.doc->load_file(u"C:\\store.wks") ||
            !theirs.load_file(place().host.c_str(), pugi_parse, pugi::encoding_utf16_le) ||
            !same_document(ours.doc, theirs, where))
            return wq::bench::fail(state, name, "the loaded trees differ " + where);
    }
    doc_holder ours_doc;
    pugi::xml_document their_doc;
    abba(
        state, name, 1,
        [&] { return seconds_of([&] { ours_doc.doc->load_file(u"C:\\store.wks"); }); },
        [&] {
            return seconds_of([&] { their_doc.load_file(place().host.c_str(), pugi_parse, pugi::encoding_utf16_le); });
        });
}

void save_file(benchmark::State& state, int keys)
{
    const std::string name = "save_file_" + std::to_string(keys);
    const sample& s = sample_of(keys);
    // Called for its effect alone: the sandbox and its drive C: must exist before our side saves
    // to the logical path.
    place();
    doc_holder ours;
    pugi::xml_document theirs;
    ours_parse(ours.doc, s);
    pugi_parse_into(theirs, s);
    if (std::string why = check_serialise(s); !why.empty()) return wq::bench::fail(state, name, why);
    // Both sides write the same file in turn, each replacing what the other left. Only the saving
    // is timed, as the trees were parsed beforehand.
    abba(
        state, name, 1, [&] { return seconds_of([&] { ours.doc->save_file(u"C:\\store.wks"); }); },
        [&] {
            return seconds_of(
                [&] { theirs.save_file(place().host.c_str(), "  ", pugi::format_default, pugi::encoding_utf16_le); });
        });
}

// ---- heap ------------------------------------------------------------------------

struct heap_figures {
    // The peak and the kept amount are in bytes, and print_figures converts them to MiB.
    long long peak = 0;
    long long kept = 0;
    long long allocations = 0;
};

// What one parse of the sample on a fresh thread takes from the heap:
// the peak above what was in use before, what the tree keeps, and how many
// allocations it made.
template <class Parse>
heap_figures heap_of(Parse&& parse)
{
    heap_figures f;
    std::thread([&] {
        // The reset happens inside the new thread, so the cost of creating the thread is left out.
        // Counting covers the whole process, but the calling thread only waits in join meanwhile.
        heap_now = 0;
        heap_peak = 0;
        heap_allocations = 0;
        counting = true;
        // parse must call the function it is given while its document is still alive. That call
        // takes the figures and stops the counting, so kept includes the tree and the later
        // release is not seen.
        parse([&] {
            f.kept = heap_now.load();
            f.peak = heap_peak.load();
            f.allocations = heap_allocations.load();
            counting = false;
        });
        // Ends the counting even if parse returned without making that call. The figures would
        // then stay zero.
        counting = false;
    }).join();
    return f;
}

std::map<std::string, heap_figures>& heap_results()
{
    static std::map<std::string, heap_figures> all;
    return all;
}

void heap(benchmark::State& state, int keys)
{
    const std::string name = "heap_peak_" + std::to_string(keys);
    const sample& s = sample_of(keys);
    if (std::string why = check_parse(s); !why.empty()) return wq::bench::fail(state, name, why);
    heap_figures ours, theirs;
    auto ours_side = [&] {
        // The document is created while counting is on, so the object itself is part of the
        // figures and not only what the parse adds.
        ours = heap_of([&](auto&& done) {
            doc_holder d;
            ours_parse(d.doc, s);
            done();
        });
        return double(ours.peak);
    };
    auto their_side = [&] {
        theirs = heap_of([&](auto&& done) {
            pugi::xml_document d;
            pugi_parse_into(d, s);
            done();
        });
        return double(theirs.peak);
    };
    // The "seconds" of these rounds are bytes: the ratio is of the peaks.
    abba(state, name, 1, ours_side, their_side, 1.0 / 1048576, "MiB");
    // Each round overwrites the local figures, so the ones kept here are from the last round,
    // while the ratio is drawn from the peaks of the rounds.
    heap_results()["ours, 10000 keys"] = ours;
    heap_results()["pugixml, 10000 keys"] = theirs;
}

// A file of 16 MiB of "<a/>" as the file loader reads one from a drive
// (8-bit bytes, decoded, then parsed) beside pugixml's parse of the bytes.
void heap_of_empty_elements(benchmark::State& state)
{
    const std::string name = "heap_peak_16MiB_of_empty_elements";
    std::string bytes;
    // At four bytes each this makes 4,194,304 sibling elements with no element around them. The
    // text is built before counting starts, so it is in neither side's peak.
    for (size_t i = 0; i < (size_t(16) << 20) / 4; ++i) bytes += "<a/>";
    heap_figures ours, theirs;
    auto ours_side = [&] {
        ours = heap_of([&](auto&& done) {
            // load_bytes takes the 8-bit text directly, so memory used for decoding counts towards
            // our peak along with the tree.
            WQXML_doc d;
            if (!d.load_bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
                state.SkipWithError("load failed");
            done();
        });
        return double(ours.peak);
    };
    auto their_side = [&] {
        theirs = heap_of([&](auto&& done) {
            pugi::xml_document d;
            if (!d.load_buffer(bytes.data(), bytes.size(), pugi_parse)) state.SkipWithError("load failed");
            done();
        });
        return double(theirs.peak);
    };
    abba(state, name, 1, ours_side, their_side, 1.0 / 1048576, "MiB");
    heap_results()["ours, 16 MiB of <a/>"] = ours;
    heap_results()["pugixml, 16 MiB of <a/>"] = theirs;
}

// ---- key lists ---------------------------------------------------------------------

// A keys element of count key elements, every tenth of which repeats the
// identity of the key before it (with another name, which must not win).
WQ_xml_doc* key_list(int count, int& distinct)
{
    random_bits bits;
    YL_encryption_keys list;
    distinct = 0;
    GUID previous{};
    bool with_context = false;
    for (int i = 0; i < count; ++i) {
        YL_encryption_key key;
        GUID g{};
        // Every tenth key takes over the GUID before it and leaves with_context untouched, so the
        // full identity repeats: key 9 equals key 8, key 19 equals key 18. A count of 1,000 gives
        // 900 distinct keys, and 50,000 gives 45,000.
        if (i % 10 == 9) {
            g = previous;
        } else {
            with_context = i % 3 != 0;
            g.Data1 = bits.next();
            g.Data2 = static_cast<uint16_t>(bits.next());
            g.Data3 = static_cast<uint16_t>(bits.next());
            for (auto& b : g.Data4) b = static_cast<uint8_t>(bits.next());
            ++distinct;
        }
        previous = g;
        YL_key_id id;
        id.set_guid(g);
        id.set_key_context(with_context ? u"DLK" : nullptr);
        key.set_key_id(id);
        key.set_algorithm(u"WQ12", 256);
        key.set_name(WQ_stringf(u"key %d", i).get_text());
        // Only the first byte varies, with the low eight bits of i, and the other 31 are zero.
        const uint8_t secret[32] = {static_cast<uint8_t>(i)};
        key.set_secret(secret, sizeof secret);
        list.add(key);
    }
    WQ_xml_doc* doc = create_xml_doc();
    doc->create_new();
    list.to_xml(doc->get_root(), true);
    return doc;
}

// Median seconds by key count, filled by from_xml and read by print_figures. A size that a filter
// left out has no entry.
std::map<int, double>& from_xml_seconds()
{
    static std::map<int, double> all;
    return all;
}

// The parse of the same key list's text, for scale.
std::map<int, double>& key_list_parse_seconds()
{
    static std::map<int, double> all;
    return all;
}

void from_xml(benchmark::State& state, int count)
{
    int distinct = 0;
    WQ_xml_doc* doc = key_list(count, distinct);
    // This node belongs to doc, so doc must stay alive until the last iteration has read from it.
    WQ_xml_node* keys = doc->get_root()->get_child(0, u"keys");
    std::vector<double> seconds, parse_seconds;
    char16_t* text = doc->to_string();
    for (auto _ : state) {
        doc_holder parsed;
        // The parse goes into a separate document, so the tree that from_xml reads is the same one
        // in each iteration.
        parse_seconds.push_back(seconds_of([&] { parsed.doc->load_string(text); }));
        YL_encryption_keys* list = nullptr;
        seconds.push_back(seconds_of([&] { list = YL_encryption_keys::from_xml(keys); }));
        // The list must hold each identity once, so its size is compared with the distinct count
        // and not with count.
        if (!list || list->size() != static_cast<size_t>(distinct)) {
            state.SkipWithError("wrong number of keys");
        } else {
            // The first of two equal identities wins.
            const char16_t* name = nullptr;
            (*list)[8].get_name(&name);
            // Keys 0 to 8 are all distinct and key 9 repeats key 8, so entry 8 shows which of the
            // two was kept.
            if (std::u16string_view(name) != u"key 8") state.SkipWithError("a later duplicate won");
        }
        // The caller owns the list. SkipWithError does not leave the loop body, so the list is
        // deleted after a failed check as well.
        delete list;
    }
    doc->free_string(text);
    doc->release();
    from_xml_seconds()[count] = wq::bench::median(seconds);
    key_list_parse_seconds()[count] = wq::bench::median(parse_seconds);
    // The division is by all keys in the document, repeated ones included, since each has to be
    // read.
    state.counters["us_per_key"] = wq::bench::median(seconds) * 1e6 / count;
}

// ---- linearity of the model ---------------------------------------------------------

// One element with count attributes: setting each checks the names before it.
void many_attributes(benchmark::State& state)
{
    std::u16string text = u"<a";
    // The number in each name keeps the names distinct: n0, n1, n2 and so on.
    for (int i = 0; i < state.range(0); ++i) text += WQ_stringf(u" n%d='v'", i).view();
    text += u"/>";
    WQ_xml_doc* doc = create_xml_doc();
    for (auto _ : state) doc->load_string(text.c_str());
    doc->release();
    // Tells the library the problem size, from which Complexity() in main fits how the time grows.
    state.SetComplexityN(state.range(0));
}

// The loop every reader of a key list runs: get_child(i, "Key") for each i.
void children_by_index(benchmark::State& state)
{
    WQ_xml_doc* doc = create_xml_doc();
    doc->create_new();
    WQ_xml_node* keys = doc->get_root()->add_child(u"Keys");
    // The children are added as "Key" and fetched as "key", so the walk depends on the lookup
    // ignoring case. It ends at the first null, one lookup after the last child.
    for (int i = 0; i < state.range(0); ++i) keys->add_child(u"Key");
    for (auto _ : state)
        for (int i = 0; WQ_xml_node* key = keys->get_child(i, u"key"); ++i) benchmark::DoNotOptimize(key);
    doc->release();
    state.SetComplexityN(state.range(0));
}

// ---- the figures after the runs --------------------------------------------------------

void print_figures(FILE* out)
{
    wq::bench::print_ratios(out);
    const auto& all = wq::bench::comparisons();
    // Cost per key of a steady parse; flat means the last line's ratio near 1.
    const int sizes[] = {100, 1000, 10000, 100000};
    // first and last hold the cost per key at the smallest and largest sizes that gave a result,
    // for ours and for pugixml.
    double first = 0, last = 0, first_peer = 0, last_peer = 0;
    int measured = 0;
    for (int keys : sizes) {
        auto c = all.find("parse_" + std::to_string(keys) + "_steady");
        // Sizes that were filtered out, have no rounds or failed are passed over, so the closing
        // ratio rests on valid runs only.
        if (c == all.end() || c->second.ratios.empty() || !c->second.failure.empty()) continue;
        // Median seconds become microseconds per key: 0.02 s for 10,000 keys is 2 us.
        const double ours = wq::bench::median(c->second.ours) * 1e6 / keys;
        const double peer = wq::bench::median(c->second.theirs) * 1e6 / keys;
        std::fprintf(out, "per_key parse %d keys: ours %.3f us, pugixml %.3f us\n", keys, ours, peer);
        // Zero means no size has been taken yet. The sizes ascend, so the first one found is the
        // smallest.
        if (first == 0) first = ours, first_peer = peer;
        last = ours, last_peer = peer;
        ++measured;
    }
    // A ratio needs two sizes. With 2.0 us per key at the smallest and 2.2 us at the largest it
    // prints 1.100.
    if (measured > 1) {
        std::fprintf(out, "ratio parse_per_key_largest_over_smallest %.3f   (pugixml %.3f)\n", last / first,
                     last_peer / first_peer);
    }
    for (const auto& [side, f] : heap_results())
        std::fprintf(out, "heap %s: peak %.1f MiB, kept %.1f MiB, %lld allocations\n", side.c_str(),
                     f.peak / 1048576.0, f.kept / 1048576.0, f.allocations);
    const auto& lists = from_xml_seconds();
    for (const auto& [count, seconds] : lists) {
        // from_xml fills both maps together, so the entry exists and the subscript adds none.
        const double parse = key_list_parse_seconds()[count];
        std::fprintf(out, "from_xml %d keys: %.3f ms, %.3f us per key; parsing their text %.3f ms\n", count,
                     seconds * 1e3, seconds * 1e6 / count, parse * 1e3);
        std::fprintf(out, "ratio from_xml_over_parse_%d %.3f\n", count, seconds / parse);
    }
    // Printed only if both sizes ran. Each time is divided by its own count first, so 0.1 s for
    // 50,000 keys against 2 ms for 1,000 gives 1.000, which means linear growth.
    if (lists.count(1000) && lists.count(50000)) {
        std::fprintf(out, "ratio from_xml_per_key_50000_over_1000 %.3f\n",
                     (lists.at(50000) / 50000) / (lists.at(1000) / 1000));
    }
    std::fflush(out);
}

}  // namespace

int main(int argc, char** argv)
{
    // Must come before pugixml allocates anything, or a block from its default allocator could
    // later be handed to the replacement.
    pugi::set_memory_management_functions(pugi_allocate, pugi_deallocate);
    // Larger documents get fewer rounds to bound the running time. Up to 10,000 keys the fresh
    // state gets more rounds than the steady one, as each of its parse rounds holds a single
    // parse.
    const struct {
        int keys;
        int fresh_rounds;
        int steady_rounds;
    } sizes[] = {{100, 41, 15}, {1000, 31, 15}, {10000, 15, 11}, {100000, 5, 5}};
    for (const auto& z : sizes) {
        for (bool fresh : {true, false}) {
            const std::string tail = std::to_string(z.keys) + "/" + state_name(fresh);
            const int rounds = fresh ? z.fresh_rounds : z.steady_rounds;
            // The iteration count is fixed to the chosen number of rounds, so the library does not
            // pick one from the elapsed time.
            benchmark::RegisterBenchmark(("parse/" + tail).c_str(), parse, z.keys, fresh)
                ->Iterations(rounds)->UseRealTime()->Unit(benchmark::kMillisecond);
            if (z.keys >= 1000)
                benchmark::RegisterBenchmark(("serialise/" + tail).c_str(), serialise, z.keys, fresh)
                    ->Iterations(rounds)->UseRealTime()->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RegisterBenchmark("file/load/10000", load_file, 10000)->Iterations(11)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("file/save/10000", save_file, 10000)->Iterations(11)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("heap/parse/10000", heap, 10000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("heap/empty_elements/16MiB", heap_of_empty_elements)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("key_list/from_xml/1000", from_xml, 1000)->Iterations(21)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("key_list/from_xml/50000", from_xml, 50000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
    // The sizes are 1,024, 4,096 and 16,384 attributes, and the walk over children goes on to
    // 65,536.
    benchmark::RegisterBenchmark("linear/many_attributes", many_attributes)
        ->RangeMultiplier(4)->Range(1 << 10, 1 << 14)->Complexity()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("linear/children_by_index", children_by_index)
        ->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity()->Unit(benchmark::kMillisecond);

    // Before the library takes its options out of the command line.
    FILE* out = wq::bench::ratio_stream(argc, argv);
    benchmark::Initialize(&argc, argv);
    // An option the library does not know ends the program before any measuring starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The benchmarks run on this same thread, so it has to be warmed up before the first of them.
    make_this_thread_steady();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Comes last because the benchmarks fill the result maps it reads as they run.
    print_figures(out);
    return 0;
}

// Parsing and writing key-store documents of 1,000 and 10,000 keys, ours
// beside pugixml on the same documents: UTF-16 text in memory, and UTF-16LE
// files. pugixml reads and writes UTF-16LE (its own text is UTF-8), as the
// files are. Also a key-store-sized element with thousands of attributes and
// a walk over thousands of children by index, which must stay linear.
// Prints our time, pugixml's and the ratio for each pair.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "foundation/wq_string.h"
#include "tests/fixtures/sandbox.h"
#include "xml/xml_memory.h"
#include "xml/xml_model.h"

namespace {

struct random_bits {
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
    return std::u16string(WQ_string(raw.data(), raw.size(), 0).view());
}

std::u16string guid_text(random_bits& bits)
{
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
        const std::u16string id = guid_text(bits);
        WQ_xml_node* key = list->add_child(u"Key");
        WQ_xml_node* info = key->add_child(u"KeyInfo");
        info->set_attribute(u"keyid", id.c_str());
        info->set_attribute(u"algorithm", u"AES");
        info->set_attribute(u"strength", u"256");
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

// The documents, made once: UTF-16 text and its UTF-16LE bytes with the mark.
struct sample {
    std::u16string text;
    std::string bytes;
};

const sample& sample_of(int keys)
{
    static std::map<int, sample> made;
    auto found = made.find(keys);
    if (found != made.end()) return found->second;
    WQ_xml_doc* doc = key_store(keys);
    char16_t* text = doc->to_string();
    sample s;
    s.text = text;
    doc->free_string(text);
    doc->release();
    s.bytes.resize(s.text.size() * 2);
    std::memcpy(s.bytes.data(), s.text.data(), s.bytes.size());
    return made.emplace(keys, std::move(s)).first->second;
}

struct memory_writer : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

constexpr unsigned pugi_parse = pugi::parse_default;

void parse_text_ours(benchmark::State& state, int keys)
{
    const sample& s = sample_of(keys);
    WQ_xml_doc* doc = create_xml_doc();
    for (auto _ : state) {
        if (!doc->load_string(s.text.c_str())) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(doc->get_root());
    }
    doc->release();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
}

void parse_text_pugixml(benchmark::State& state, int keys)
{
    const sample& s = sample_of(keys);
    pugi::xml_document doc;
    for (auto _ : state) {
        if (!doc.load_buffer(s.bytes.data(), s.bytes.size(), pugi_parse, pugi::encoding_utf16_le))
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(doc.first_child());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
}

void write_text_ours(benchmark::State& state, int keys)
{
    const sample& s = sample_of(keys);
    WQ_xml_doc* doc = create_xml_doc();
    doc->load_string(s.text.c_str());
    for (auto _ : state) {
        char16_t* text = doc->to_string();
        benchmark::DoNotOptimize(text);
        doc->free_string(text);
    }
    doc->release();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
}

void write_text_pugixml(benchmark::State& state, int keys)
{
    const sample& s = sample_of(keys);
    pugi::xml_document doc;
    doc.load_buffer(s.bytes.data(), s.bytes.size(), pugi_parse, pugi::encoding_utf16_le);
    for (auto _ : state) {
        memory_writer writer;
        doc.save(writer, "  ", pugi::format_default, pugi::encoding_utf16_le);
        benchmark::DoNotOptimize(writer.out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
}

// Files live on the sandbox's drive C:, which the logical path names.
struct file_place {
    wq::test::sandbox box;
    std::string host;
    file_place() : host(box.add_drive('C') + "/store.wks") {}
};

file_place& place()
{
    static file_place p;
    return p;
}

void parse_file_ours(benchmark::State& state, int keys)
{
    const sample& s = sample_of(keys);
    wq::test::write_host_file(place().host, s.bytes);
    WQ_xml_doc* doc = create_xml_doc();
    for (auto _ : state) {
        if (!doc->load_file(u"C:\\store.wks")) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(doc->get_root());
    }
    doc->release();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
}

void parse_file_pugixml(benchmark::State& state, int keys)
{
    const sample& s = sample_of(keys);
    wq::test::write_host_file(place().host, s.bytes);
    pugi::xml_document doc;
    for (auto _ : state) {
        if (!doc.load_file(place().host.c_str(), pugi_parse, pugi::encoding_utf16_le))
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(doc.first_child());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
}

void write_file_ours(benchmark::State& state, int keys)
{
    const sample& s = sample_of(keys);
    place();
    WQ_xml_doc* doc = create_xml_doc();
    doc->load_string(s.text.c_str());
    for (auto _ : state)
        if (!doc->save_file(u"C:\\store.wks")) state.SkipWithError("save failed");
    doc->release();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
}

void write_file_pugixml(benchmark::State& state, int keys)
{
    const sample& s = sample_of(keys);
    place();
    pugi::xml_document doc;
    doc.load_buffer(s.bytes.data(), s.bytes.size(), pugi_parse, pugi::encoding_utf16_le);
    for (auto _ : state)
        if (!doc.save_file(place().host.c_str(), "  ", pugi::format_default, pugi::encoding_utf16_le))
            state.SkipWithError("save failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
}

// One element with count attributes: setting each checks the names before it.
void many_attributes(benchmark::State& state)
{
    // From fresh blocks, so that what earlier benchmarks left does not
    // scatter this one's elements.
    WQXML_release_kept_blocks();
    std::u16string text = u"<a";
    for (int i = 0; i < state.range(0); ++i) text += WQ_stringf(u" n%d='v'", i).view();
    text += u"/>";
    WQ_xml_doc* doc = create_xml_doc();
    for (auto _ : state) doc->load_string(text.c_str());
    doc->release();
    state.SetComplexityN(state.range(0));
}

// The loop every reader of a key list runs: get_child(i, "Key") for each i.
void children_by_index(benchmark::State& state)
{
    WQXML_release_kept_blocks();
    WQ_xml_doc* doc = create_xml_doc();
    doc->create_new();
    WQ_xml_node* keys = doc->get_root()->add_child(u"Keys");
    for (int i = 0; i < state.range(0); ++i) keys->add_child(u"Key");
    for (auto _ : state)
        for (int i = 0; WQ_xml_node* key = keys->get_child(i, u"key"); ++i) benchmark::DoNotOptimize(key);
    doc->release();
    state.SetComplexityN(state.range(0));
}

// Keeps the fastest repetition's time per iteration (in ms) of each
// benchmark while printing as usual: on a shared machine the minimum is the
// steadiest figure.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const double t = run.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            auto [at, added] = ms.emplace(run.run_name.function_name, t);
            if (!added && t < at->second) at->second = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    const int sizes[] = {1000, 10000};
    const struct {
        const char* what;
        void (*ours)(benchmark::State&, int);
        void (*theirs)(benchmark::State&, int);
    } pairs[] = {
        {"parse/text", parse_text_ours, parse_text_pugixml},
        {"serialise/text", write_text_ours, write_text_pugixml},
        {"parse/file", parse_file_ours, parse_file_pugixml},
        {"serialise/file", write_file_ours, write_file_pugixml},
    };
    for (const auto& p : pairs) {
        for (int keys : sizes) {
            const std::string name = std::string(p.what) + "/" + std::to_string(keys);
            benchmark::RegisterBenchmark((name + "/ours").c_str(), p.ours, keys)->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((name + "/pugixml").c_str(), p.theirs, keys)->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RegisterBenchmark("linear/many_attributes", many_attributes)
        ->RangeMultiplier(4)->Range(1 << 10, 1 << 14)->Complexity()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("linear/children_by_index", children_by_index)
        ->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity()->Unit(benchmark::kMillisecond);

    // Five repetitions unless the command line says otherwise.
    std::vector<char*> args(argv, argv + argc);
    bool repetitions_given = false;
    for (char* a : args) repetitions_given |= std::strncmp(a, "--benchmark_repetitions", 23) == 0;
    static char five[] = "--benchmark_repetitions=5";
    if (!repetitions_given) args.push_back(five);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-28s %12s %12s %8s   (fastest repetition)\n", "ours / pugixml", "ours ms", "pugixml ms", "ratio");
    for (const auto& p : pairs) {
        for (int keys : sizes) {
            const std::string name = std::string(p.what) + "/" + std::to_string(keys);
            auto a = reporter.ms.find(name + "/ours");
            auto b = reporter.ms.find(name + "/pugixml");
            if (a == reporter.ms.end() || b == reporter.ms.end()) continue;
            std::printf("%-28s %12.3f %12.3f %7.2fx\n", name.c_str(), a->second, b->second, a->second / b->second);
        }
    }
    return 0;
}

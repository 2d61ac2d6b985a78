// The prompt tests' sandbox (ui_fixture.h).
#include "tests/ui/ui_fixture.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "foundation/resources.h"
#include "foundation/trace.h"
#include "platform/ui.h"

namespace wq::test {

ui_sandbox::ui_sandbox(bool with_resources, bool with_oem, const std::string& library)
{
    std::string drive = sandbox_.add_profile_drive('C');
    folder_ = drive + "/Program Files/Wequin";
    write_host_file(folder_ + "/GvdJpLocalProvider.so", read_host_file(std::string(WQ_TEST_UI_MODULES) + "/" + library + ".so"));
    if (with_resources) {
        for (const char* name : {"GvdResource.so", "GvdResource_0407.so"})
            write_host_file(folder_ + "/" + name, read_host_file(std::string(WQ_STANDIN_RESOURCES) + "/" + name));
    }
    if (with_oem) write_host_file(folder_ + "/oem.so", read_host_file(std::string(WQ_STANDIN_RESOURCES) + "/oem.so"));
    platform::module_handle module = platform::load_library(u"C:\\Program Files\\Wequin\\GvdJpLocalProvider.so");
    if (!module) throw std::runtime_error("the library module does not load: " + platform::last_module_error());
    set_library_module(module);
    if (!std::getenv("WQ_UI_TRANSCRIPT")) platform::set_ui_transcript(transcript_path());
}

ui_sandbox::~ui_sandbox()
{
    platform::set_ui_script("");
    platform::set_ui_transcript("");
    set_library_module(nullptr);
}

void ui_sandbox::script(const std::string& text)
{
    ::setenv("WQ_UI_BACKEND", "scripted", 1);
    platform::set_ui_script(text);
}

std::vector<std::string> ui_sandbox::transcript() const
{
    std::vector<std::string> lines;
    std::ifstream in(transcript_path());
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

trace_recorder::trace_recorder()
{
    id_ = add_trace_observer([this](std::u16string_view line) {
        std::string narrow;
        for (char16_t c : line) narrow.push_back(static_cast<char>(c));
        lines_.push_back(narrow);
    });
}

trace_recorder::~trace_recorder() { stop(); }

void trace_recorder::stop()
{
    if (!stopped_) remove_trace_observer(id_);
    stopped_ = true;
}

const std::vector<std::string>& trace_recorder::lines()
{
    stop();
    return lines_;
}

bool has_line(const std::vector<std::string>& lines, const std::vector<std::string>& parts)
{
    for (const auto& line : lines) {
        bool all = true;
        for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
        if (all) return true;
    }
    return false;
}

}  // namespace wq::test

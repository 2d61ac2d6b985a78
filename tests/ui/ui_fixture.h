// The prompt tests' sandbox: a profile drive C: with the library's folder
// C:\Program Files\Wequin holding the resource modules, the library module
// loaded from there, and the scripted user's transcript in the sandbox.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/modules.h"
#include "tests/fixtures/sandbox.h"

namespace wq::test {

class ui_sandbox {
 public:
    // with_resources false leaves the folder without resource modules;
    // library names the built test module that plays the library's own file.
    explicit ui_sandbox(bool with_resources = true, bool with_oem = false, const std::string& library = "library");
    ~ui_sandbox();

    sandbox& root() { return sandbox_; }
    std::string folder() const { return folder_; }
    // Sets the scripted user's script (and the scripted backend).
    void script(const std::string& text);
    // The transcript's lines so far.
    std::vector<std::string> transcript() const;
    std::string transcript_path() const { return sandbox_.path("transcript.txt"); }

 private:
    sandbox sandbox_;
    std::string folder_;
};

// Collects every trace line (narrowed) while it lives.
class trace_recorder {
 public:
    trace_recorder();
    ~trace_recorder();
    trace_recorder(const trace_recorder&) = delete;
    trace_recorder& operator=(const trace_recorder&) = delete;
    // The lines so far; stop() ends the recording first.
    const std::vector<std::string>& lines();
    void stop();

 private:
    std::vector<std::string> lines_;
    uint64_t id_ = 0;
    bool stopped_ = false;
};

// Whether any line holds every one of the parts.
bool has_line(const std::vector<std::string>& lines, const std::vector<std::string>& parts);

}  // namespace wq::test

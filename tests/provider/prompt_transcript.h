// What the provider tests read from the scripted user's transcript.
#pragma once

#include <string>

#include "tests/fixtures/sandbox.h"

namespace provider_test {

// Dialogs and message boxes the scripted user closed so far (one "end" line
// each); 0 while the transcript does not exist.
inline size_t closed_prompts(const std::string& transcript)
{
    std::string text;
    try {
        text = "\n" + wq::test::read_host_file(transcript);
    } catch (...) {
        return 0;
    }
    size_t n = 0;
    for (size_t at = text.find("\nend "); at != std::string::npos; at = text.find("\nend ", at + 1)) ++n;
    return n;
}

}  // namespace provider_test

// Where ylks gets passwords: from the credential prompt (whichever backend
// the prompt chooses: X11, terminal or a scripted user), or from a file
// descriptor the caller names, one password per line. Never from the
// command line, where other users could read them from the process list.
#pragma once

#include <string>
#include <vector>

#include "foundation/wq_path.h"
#include "foundation/wq_string.h"

namespace ylks {

class password_reader {
 public:
    // fd < 0: the prompt.
    explicit password_reader(int fd) : fd_(fd) {}

    bool from_descriptor() const { return fd_ >= 0; }

    // A password of an existing store, asked once; where names the store (or
    // its drive) for the prompt. False (with the reason in *why) when none
    // could be had or the user cancelled.
    bool existing(const WQ_path& where, WQ_string& out, std::string* why);
    // A new password, asked twice at the prompt (once from a descriptor);
    // false when none was had, or the two entries differ (*mismatch set).
    bool fresh(const WQ_path& where, WQ_string& out, bool* mismatch, std::string* why);

 private:
    bool read_line(WQ_string& out, std::string* why);
    bool prompt(const WQ_path& where, WQ_string& out, std::string* why);

    int fd_;
};

// Answers the password prompts that stores show by themselves, in order,
// with these passwords: the prompt's scripted user types each and presses
// Enter. For passwords read from a descriptor.
void answer_store_prompts(const std::vector<WQ_string>& passwords);

}  // namespace ylks

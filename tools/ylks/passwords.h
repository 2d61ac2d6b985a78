// Where ylks gets passwords: from a file descriptor the caller names (one
// password per line), or else from the credential prompt. Never from the
// command line, where other users could read them from the process list.
#pragma once

#include <string>

#include "foundation/wq_string.h"

namespace ylks {

class password_reader {
 public:
    // fd < 0: the prompt.
    explicit password_reader(int fd) : fd_(fd) {}

    // A password of an existing store, asked once. False (with the reason in
    // *why) when none could be had or the user cancelled.
    bool existing(const std::string& title, WQ_string& out, std::string* why);
    // A new password, asked twice at the prompt (once from a descriptor);
    // false when none was had, or the two entries differ (*mismatch set).
    bool fresh(const std::string& title, WQ_string& out, bool* mismatch, std::string* why);

 private:
    bool read_line(WQ_string& out, std::string* why);
    bool prompt(const std::string& title, const std::string& label, WQ_string& out, std::string* why);

    int fd_;
};

}  // namespace ylks

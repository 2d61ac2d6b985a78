// The users of the prompt program (prompt_users.h).
#include "tests/ui/prompt_users.h"

#include <cstdio>

#include "platform/child_process.h"

namespace wq::test {

std::string hidden_password(const std::string& password)
{
    std::string out;
    char hex[3];
    for (unsigned char c : password) {
        std::snprintf(hex, sizeof hex, "%02x", c ^ 0x5A);
        out += hex;
    }
    return out;
}

std::vector<std::string> run_prompt(const std::vector<std::string>& options, const std::vector<std::string>& environment)
{
    std::vector<std::string> lines;
    auto child = platform::child_process::start(WQ_TEST_PROMPT, options, environment);
    if (!child) return {"cannot start the prompt program"};
    std::string line;
    while (child->read_line(line)) lines.push_back(line);
    child->wait();
    return lines;
}

namespace {

class scripted_user : public prompt_user {
 public:
    const char* name() const override { return "scripted"; }
    std::vector<std::string> run(const std::vector<std::string>& options, const std::vector<user_step>& steps) override
    {
        std::string script;
        for (const auto& s : steps) {
            if (s.kind == user_step::type) script += "type " + s.text + "\n";
            if (s.kind == user_step::key) script += "key " + s.text + "\n";
        }
        return run_prompt(options, {"WQ_UI_BACKEND=scripted", "WQ_UI_SCRIPT=" + script});
    }
};

}  // namespace

std::unique_ptr<prompt_user> make_scripted_user() { return std::make_unique<scripted_user>(); }

}  // namespace wq::test

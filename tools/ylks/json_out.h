// The output of one ylks run: fields gathered as the command runs, printed
// as plain lines for a person or as one JSON object with --json.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ylks {

// A JSON string literal of UTF-8 text, with the escapes JSON requires.
std::string json_quote(const std::string& text);

class output {
 public:
    // A value: a text, a number, a Boolean, a list of texts or a list of
    // objects (each a list of fields).
    struct value;
    using fields = std::vector<std::pair<std::string, value>>;
    struct value {
        enum kind { text, number, boolean, texts, objects } type = text;
        std::string s;
        int64_t n = 0;
        bool b = false;
        std::vector<std::string> list;
        std::vector<fields> rows;
    };

    void add(const std::string& name, const std::string& text);
    void add_number(const std::string& name, int64_t number);
    void add_bool(const std::string& name, bool flag);
    void add_texts(const std::string& name, std::vector<std::string> list);
    void add_rows(const std::string& name, std::vector<fields> rows);
    // A line shown to a person (not part of the JSON object).
    void say(const std::string& line);

    // The JSON object of every field, on one line.
    std::string json() const;
    // The lines for a person.
    std::string text() const;

    static value make_text(const std::string& s);
    static value make_number(int64_t n);

 private:
    fields fields_;
    std::vector<std::string> lines_;
};

}  // namespace ylks

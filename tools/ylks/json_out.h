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

// One text, number or Boolean.
struct scalar {
    enum kind { text, number, boolean } type = text;
    std::string s;
    int64_t n = 0;
    bool b = false;

    static scalar of_text(const std::string& s);
    static scalar of_number(int64_t n);
    static scalar of_bool(bool b);
};

// The fields of one object, in order.
using row = std::vector<std::pair<std::string, scalar>>;

class output {
 public:
    void add(const std::string& name, const std::string& text);
    void add_number(const std::string& name, int64_t number);
    void add_bool(const std::string& name, bool flag);
    void add_texts(const std::string& name, std::vector<std::string> list);
    void add_rows(const std::string& name, std::vector<row> rows);
    // A line shown to a person (not part of the JSON object).
    void say(const std::string& line);

    // The JSON object of every field, on one line.
    std::string json() const;
    // The lines for a person.
    std::string text() const;

 private:
    struct field {
        std::string name;
        enum kind { one, texts, rows } type = one;
        scalar value;
        std::vector<std::string> list;
        std::vector<row> objects;
    };
    std::vector<field> fields_;
    std::vector<std::string> lines_;
};

}  // namespace ylks

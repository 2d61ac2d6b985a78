// JSON and plain output of ylks.
#include "tools/ylks/json_out.h"

#include <cstdio>

namespace ylks {

namespace {

// Text goes through json_quote, while numbers and Booleans are written bare, so a script reads 5
// and "5" as different values. A type outside the three kinds would become null.
std::string render(const scalar& v)
{
    switch (v.type) {
    case scalar::text:
        return json_quote(v.s);
    case scalar::number:
        return std::to_string(v.n);
    case scalar::boolean:
        return v.b ? "true" : "false";
    }
    return "null";
}

std::string render(const row& r)
{
    std::string out = "{";
    // A comma goes before each pair except the first, and the pairs keep the order of the row: key
    // = "k" and personal = true give {"key":"k","personal":true}. An empty row gives {}.
    for (size_t i = 0; i < r.size(); ++i) out += (i ? "," : "") + json_quote(r[i].first) + ":" + render(r[i].second);
    return out + "}";
}

}  // namespace

std::string json_quote(const std::string& text)
{
    std::string out = "\"";
    // The byte is taken as unsigned because UTF-8 bytes from 0x80 up could otherwise be negative
    // and fall into the control-character branch below; they are copied unchanged instead.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

scalar scalar::of_text(const std::string& s)
{
    scalar v;
    v.s = s;
    return v;
}

scalar scalar::of_number(int64_t n)
{
    scalar v;
    v.type = number;
    v.n = n;
    return v;
}

scalar scalar::of_bool(bool b)
{
    scalar v;
    v.type = boolean;
    v.b = b;
    return v;
}

// Fields are appended with no search for an earlier one of the same name, so adding a name twice
// puts it into the object twice.
void output::add(const std::string& name, const std::string& text) { fields_.push_back({name, field::one, scalar::of_text(text), {}, {}}); }

void output::add_number(const std::string& name, int64_t number)
{
    fields_.push_back({name, field::one, scalar::of_number(number), {}, {}});
}

void output::add_bool(const std::string& name, bool flag) { fields_.push_back({name, field::one, scalar::of_bool(flag), {}, {}}); }

void output::add_texts(const std::string& name, std::vector<std::string> list)
{
    fields_.push_back({name, field::texts, {}, std::move(list), {}});
}

void output::add_rows(const std::string& name, std::vector<row> rows)
{
    fields_.push_back({name, field::rows, {}, {}, std::move(rows)});
}

void output::say(const std::string& line) { lines_.push_back(line); }

// Fields come out in the order they were added; an output without fields gives {} and a newline.
std::string output::json() const
{
    std::string out = "{";
    for (size_t i = 0; i < fields_.size(); ++i) {
        const field& f = fields_[i];
        out += (i ? "," : "") + json_quote(f.name) + ":";
        if (f.type == field::one) {
            out += render(f.value);
        } else if (f.type == field::texts) {
            out += "[";
            for (size_t j = 0; j < f.list.size(); ++j) out += (j ? "," : "") + json_quote(f.list[j]);
            out += "]";
        } else {
            out += "[";
            for (size_t j = 0; j < f.objects.size(); ++j) out += (j ? "," : "") + render(f.objects[j]);
            out += "]";
        }
    }
    return out + "}\n";
}

std::string output::text() const
{
    std::string out;
    for (const std::string& line : lines_) out += line + "\n";
    return out;
}

}  // namespace ylks

// JSON and plain output of ylks.
#include "tools/ylks/json_out.h"

#include <cstdio>

namespace ylks {

namespace {

std::string render(const output::value& v);

std::string render_fields(const output::fields& f)
{
    std::string out = "{";
    for (size_t i = 0; i < f.size(); ++i) {
        if (i) out += ",";
        out += json_quote(f[i].first) + ":" + render(f[i].second);
    }
    return out + "}";
}

std::string render(const output::value& v)
{
    switch (v.type) {
    case output::value::text:
        return json_quote(v.s);
    case output::value::number:
        return std::to_string(v.n);
    case output::value::boolean:
        return v.b ? "true" : "false";
    case output::value::texts: {
        std::string out = "[";
        for (size_t i = 0; i < v.list.size(); ++i) out += (i ? "," : "") + json_quote(v.list[i]);
        return out + "]";
    }
    case output::value::objects: {
        std::string out = "[";
        for (size_t i = 0; i < v.rows.size(); ++i) out += (i ? "," : "") + render_fields(v.rows[i]);
        return out + "]";
    }
    }
    return "null";
}

}  // namespace

std::string json_quote(const std::string& text)
{
    std::string out = "\"";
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

output::value output::make_text(const std::string& s)
{
    value v;
    v.type = value::text;
    v.s = s;
    return v;
}

output::value output::make_number(int64_t n)
{
    value v;
    v.type = value::number;
    v.n = n;
    return v;
}

void output::add(const std::string& name, const std::string& text) { fields_.emplace_back(name, make_text(text)); }

void output::add_number(const std::string& name, int64_t number) { fields_.emplace_back(name, make_number(number)); }

void output::add_bool(const std::string& name, bool flag)
{
    value v;
    v.type = value::boolean;
    v.b = flag;
    fields_.emplace_back(name, v);
}

void output::add_texts(const std::string& name, std::vector<std::string> list)
{
    value v;
    v.type = value::texts;
    v.list = std::move(list);
    fields_.emplace_back(name, v);
}

void output::add_rows(const std::string& name, std::vector<fields> rows)
{
    value v;
    v.type = value::objects;
    v.rows = std::move(rows);
    fields_.emplace_back(name, v);
}

void output::say(const std::string& line) { lines_.push_back(line); }

std::string output::json() const { return render_fields(fields_) + "\n"; }

std::string output::text() const
{
    std::string out;
    for (const std::string& line : lines_) out += line + "\n";
    return out;
}

}  // namespace ylks

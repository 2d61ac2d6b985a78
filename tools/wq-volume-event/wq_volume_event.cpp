// wq-volume-event: posts a volume change or volume query message with a drive
// map, as the product's other components do when volumes arrive or go, and
// for a query waits until the key cache says it handled it.
//
// Only the bytes of the drives named are written: another component's report
// that the key cache has not taken yet stays in the map beside this one.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/wq_string.h"
#include "foundation/wq_sync.h"
#include "keycache/volume_messages.h"

namespace {

constexpr const char* usage =
    "usage: wq-volume-event change|query [--timeout MS] DRIVE:STATE ...\n"
    "  DRIVE:STATE  E:arrived, E:gone, or E:N to post the raw byte N (0 to 255)\n"
    "  change       posts the volume change message and returns\n"
    "  query        posts the volume query message and waits for its done event\n"
    "               (--timeout MS, default 30000; 'infinite' waits without limit)\n";

constexpr DWORD default_timeout_ms = 30000;

int bad_usage(const std::string& what)
{
    std::cerr << "wq-volume-event: " << what << "\n" << usage;
    return 2;
}

bool parse_number(const std::string& text, unsigned long max, unsigned long& value)
{
    if (text.empty() || text.size() > 10) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    value = std::strtoul(text.c_str(), nullptr, 10);
    return value <= max;
}

// "E:arrived", "e:gone", "E:2": the map byte for the drive, marked as named.
bool parse_drive(const std::string& text, bool query, uint8_t map[YL_drive_map_size],
                 bool named[YL_drive_map_size], std::string& shown)
{
    if (text.size() < 3 || text[1] != ':') return false;
    char letter = text[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') return false;
    std::string state = text.substr(2);
    uint8_t value = 0;
    unsigned long raw = 0;
    if (state == "arrived")
        value = YL_drive_map_value(query, true);
    else if (state == "gone")
        value = YL_drive_map_value(query, false);
    else if (parse_number(state, 255, raw))
        value = static_cast<uint8_t>(raw);
    else
        return false;
    map[letter - 'A'] = value;
    named[letter - 'A'] = true;
    shown += std::string(shown.empty() ? "" : " ") + letter + ":" + std::to_string(value);
    return true;
}

// As WQ_message_event::send does (lock the section, write, signal, unlock),
// but the bytes of the drives not named keep what the section holds.
bool post(WQ_message_event& message, const char16_t* name, const uint8_t map[YL_drive_map_size],
          const bool named[YL_drive_map_size])
{
    WQ_string section_name(name);
    section_name.append(u"_message");
    WQ_section section(section_name.get_text(), YL_drive_map_size, false, false);
    section.lock(INFINITE, nullptr);
    uint8_t posted[YL_drive_map_size] = {};
    bool written = section.read(posted, sizeof posted, 0, YL_drive_map_size);
    if (written) {
        for (DWORD i = 0; i < YL_drive_map_size; ++i)
            if (named[i]) posted[i] = map[i];
        written = section.write(posted, 0, YL_drive_map_size);
    }
    const bool signalled = written && message.set();
    const DWORD error = GetLastError();
    section.unlock();
    SetLastError(error);
    return signalled;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || (args[0] != "change" && args[0] != "query")) return bad_usage("change or query?");
    const bool query = args[0] == "query";
    DWORD timeout = default_timeout_ms;
    uint8_t map[YL_drive_map_size] = {};
    bool named[YL_drive_map_size] = {};
    std::string shown;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--timeout" && i + 1 < args.size()) {
            unsigned long ms = 0;
            if (args[i + 1] == "infinite")
                timeout = INFINITE;
            else if (parse_number(args[i + 1], INFINITE - 1, ms))
                timeout = static_cast<DWORD>(ms);
            else
                return bad_usage("not a timeout: " + args[i + 1]);
            ++i;
        } else if (!parse_drive(args[i], query, map, named, shown)) {
            return bad_usage("not a drive and state: " + args[i]);
        }
    }

    const char16_t* name = query ? YL_volume_query_message_name : YL_volume_change_message_name;
    WQ_message_event message(name, YL_drive_map_size, false, true);
    if (!message.get_handle()) {
        std::cerr << "wq-volume-event: cannot open the message event (error " << GetLastError() << ")\n";
        return 1;
    }
    // The done event is opened and cleared before the query goes out, so an
    // answer to an earlier query is not taken for this one's.
    WQ_event done(YL_volume_query_done_event_name, false, false);
    if (query) {
        if (!done.get_handle()) {
            std::cerr << "wq-volume-event: cannot open the done event (error " << GetLastError() << ")\n";
            return 1;
        }
        done.reset();
    }
    if (!post(message, name, map, named)) {
        std::cerr << "wq-volume-event: cannot post the message (error " << GetLastError() << ")\n";
        return 1;
    }
    // Flushed before the wait, so whoever reads the output sees it at once.
    std::cout << "posted volume " << (query ? "query" : "change") << ": " << (shown.empty() ? "(empty map)" : shown)
              << std::endl;
    if (!query) return 0;
    if (!done.wait(timeout)) {
        std::cerr << "wq-volume-event: no key cache answered the query\n";
        return 1;
    }
    std::cout << "volume query done\n";
    return 0;
}

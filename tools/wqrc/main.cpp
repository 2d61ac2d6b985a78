// wqrc: compiles a resource script into the C++ source of a resource
// module's table.
//   wqrc [-I folder]... [-d depfile] -o output.cpp script.rc
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tools/wqrc/compiler.h"

namespace {

int usage()
{
    std::fprintf(stderr, "usage: wqrc [-I folder]... [-d depfile] -o output.cpp script.rc\n");
    return 2;
}

// Make's rule syntax: spaces and '#' escaped with a backslash, '$' doubled.
std::string depfile_path(const std::string& path)
{
    std::string out;
    for (char c : path) {
        if (c == ' ' || c == '#' || c == '\\') out.push_back('\\');
        if (c == '$') out.push_back('$');
        out.push_back(c);
    }
    return out;
}

// Writes through a temporary name so that a failed run leaves no half file.
bool write_whole(const std::string& path, const std::string& text)
{
    std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << text;
        out.flush();
        if (!out) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> include_dirs;
    std::string output, depfile, script;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "-I" || a == "-o" || a == "-d") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "-I") include_dirs.push_back(v);
            else if (a == "-o") output = v;
            else depfile = v;
        } else if (!a.empty() && a[0] != '-' && script.empty()) {
            script = a;
        } else {
            return usage();
        }
    }
    if (output.empty() || script.empty()) return usage();

    wqrc::compiled resources;
    std::string error;
    if (!wqrc::compile_file(script, include_dirs, resources, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::string name = script.substr(script.find_last_of('/') + 1);
    if (!write_whole(output, wqrc::table_source(resources, name))) {
        std::fprintf(stderr, "wqrc: cannot write %s\n", output.c_str());
        return 1;
    }
    if (!depfile.empty()) {
        std::string rule = depfile_path(output) + ":";
        for (const auto& input : resources.inputs) rule += " " + depfile_path(input);
        rule += "\n";
        if (!write_whole(depfile, rule)) {
            std::fprintf(stderr, "wqrc: cannot write %s\n", depfile.c_str());
            return 1;
        }
    }
    return 0;
}

// The resource compiler's core: reads a resource script and gives the
// resources in their binary forms (string-table blocks, DLGTEMPLATEEX
// dialog templates, DIBs, icon groups), and writes them as the C++ source
// of one resource module's table. A host build tool, not part of the system.
//
// Script form (UTF-8; "//" and "/* */" comments; numbers decimal or 0x hex;
// expressions are terms joined by "|", a term a number or a style name, and
// "NOT name" clears bits; adjacent "..." texts join; escapes \n \t \r \\ \"
// \0 and "" for a quote):
//
//   LANGUAGE 0x0407                    language of the resources that follow
//   STRINGTABLE { 20000, "text"  90, "30" }
//   DIALOGEX 20001, x, y, cx, cy
//   STYLE expr   EXSTYLE expr   CAPTION "text"   HELPID n
//   FONT size, "face" [, weight, italic, charset]
//   {
//       CONTROL "title" | #ordinal, id, class, style, x, y, cx, cy [, exstyle [, helpid]]
//   }
//   BITMAP 20002 "file.bmp"            a Windows bitmap file (its DIB is kept)
//   ICON 100 "file.ico"                an icon file: one icon per image and the group
//   RESOURCE type, name { "01 02 ab" ... }   raw bytes of any type, in hexadecimal
//   RESOURCE type, name FILE "file"          a file's bytes as they stand (a manifest, say)
//
// A dialog's style defaults to WS_POPUP | WS_BORDER | WS_SYSMENU, with
// WS_CAPTION when it has a caption and DS_SETFONT when it has a font; a
// control's style always starts from WS_CHILD | WS_VISIBLE. Control classes
// are BUTTON, EDIT, STATIC, LISTBOX, SCROLLBAR, COMBOBOX (ordinals) or a text.
// Files are looked for beside the script, then in the include folders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wqrc {

struct resource {
    uint16_t type = 0;
    uint16_t language = 0;
    uint32_t name = 0;
    std::vector<uint8_t> bytes;
};

struct compiled {
    std::vector<resource> resources;  // in script order, string blocks where their first string stood
    std::vector<std::string> inputs;  // every file read, the script first
};

// Compiles script text; file_name names it in messages and anchors relative
// file names. False with "file:line: message" in error.
bool compile_text(const std::string& text, const std::string& file_name, const std::vector<std::string>& include_dirs,
                  compiled& out, std::string& error);
// Reads the script file and compiles it.
bool compile_file(const std::string& path, const std::vector<std::string>& include_dirs, compiled& out,
                  std::string& error);

// The C++ source that defines the module's WQ_resource_table.
std::string table_source(const compiled& resources, const std::string& script_name);

}  // namespace wqrc

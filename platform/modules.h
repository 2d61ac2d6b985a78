// Modules: loading shared libraries by logical path, symbol lookup and a
// module's own file name. Module names keep their stem and take ".so":
// "gvdcc64.dll" loads gvdcc64.so, a name without an extension takes ".so",
// a name ending in "." loads the name without it, other extensions stay.
// A name without a folder is looked for in the program's folder, then in
// the folder of libwqplatform.so (the project's modules lie beside it), then
// as the dynamic linker searches (LD_LIBRARY_PATH, the system folders); a
// name with a folder is a logical path, translated
// through the drive table (platform/drives.h) and refused when it leaves
// its drive. A module's file name is the logical path of its host file;
// one outside every drive comes back below the implicit Z: (the host root).
// Failures set the thread's last error: ERROR_MOD_NOT_FOUND,
// ERROR_PROC_NOT_FOUND, ERROR_INVALID_HANDLE, ERROR_INSUFFICIENT_BUFFER.
// No system header here; the Linux implementation is platform/linux/modules_linux.cpp.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace wq::platform {

// An opaque module handle (HMODULE); null is no module.
using module_handle = void*;

// LoadLibraryW: loads (or counts one more use of) a module.
module_handle load_library(std::u16string_view logical_path);
// The logical path of the file load_library would open for a module path
// ("C:\x\gvdcc64.dll" gives "C:\x\gvdcc64.so"), for callers that check the
// file exists before loading it.
std::u16string module_file_path(std::u16string_view logical_path);
// FreeLibrary: one use less; the module unloads after its last.
bool free_library(module_handle module);
// GetModuleHandleW: a module already loaded, without counting a use;
// null name: the program itself.
module_handle get_module_handle(const char16_t* name);
// GetProcAddress.
void* get_proc_address(module_handle module, const char* symbol);
// GetModuleFileNameW: the module's file as a logical path ("" on failure);
// null module: the program's own file.
std::u16string module_file_name(module_handle module);
// GetModuleFileNameW into a buffer of size characters: the length without
// the terminator; a name that does not fit is cut to size - 1 characters
// and terminated, the answer is size and the last error
// ERROR_INSUFFICIENT_BUFFER; 0 on failure.
DWORD get_module_file_name(module_handle module, char16_t* buffer, DWORD size);
// The module that holds a code or data address (the system finds its own
// module this way), without counting a use; null when none does.
module_handle module_of_address(const void* address);
// The dynamic linker's text for the calling thread's last failed load, for traces.
std::string last_module_error();

}  // namespace wq::platform

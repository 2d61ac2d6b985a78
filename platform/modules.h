// Modules: loading shared libraries by logical path, symbol lookup and a
// module's own file name. Module names keep their stem and take ".so"
// ("gvdcc64.dll" loads gvdcc64.so). Failures set the thread's last error.
// No system header here; the Linux implementation is platform/linux/modules_linux.cpp.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

namespace wq::platform {

// An opaque module handle (HMODULE); null is no module.
using module_handle = void*;

// LoadLibraryW: the logical path of a module; ".dll" names are mapped to ".so".
module_handle load_library(std::u16string_view logical_path);
bool free_library(module_handle module);
// GetProcAddress.
void* get_proc_address(module_handle module, const char* symbol);
// GetModuleFileNameW: the module's file as a logical path ("" on failure).
std::u16string module_file_name(module_handle module);
// The module that holds a code or data address (the system finds its own
// module this way); null when none does.
module_handle module_of_address(const void* address);

}  // namespace wq::platform

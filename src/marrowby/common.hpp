// Helpers shared by the utility module's files.
#pragma once
#include "pyrt/pyrt.hpp"

namespace marrowby {

// The module object's namespace, set once by the exec step; lives as long as the process.
extern pyrt::Module* g_module;

// The text form of value types and statistics: json.dumps(obj, indent=4, ensure_ascii=False).
pyrt::Ref json_text(PyObject* obj);

}  // namespace marrowby

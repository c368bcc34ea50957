// Helpers shared by the utility module's files.
#pragma once
#include "pyrt/pyrt.hpp"

namespace marrowby {

// The module object's namespace, set once by the exec step; lives as long as the process.
extern pyrt::Module* g_module;

// The text form of value types and statistics: json.dumps(obj, indent=4, ensure_ascii=False).
pyrt::Ref json_text(PyObject* obj);

// A new event of the kind RepeatTimer waits on (event.cpp): threading.Event's interface, safe
// against a signal at any point of its calls.
pyrt::Ref new_event();

// seq.append(value) on an object that a caller may have replaced (an instance attribute, a table
// entry): an exact list takes the direct road, anything else its own `append`, which fails for a
// tuple as the interpreter's attribute lookup does.
inline void append_to(pyrt::Borrowed seq, pyrt::Borrowed value) {
  if (PyList_CheckExact(seq)) {
    pyrt::append(seq, value);
    return;
  }
  pyrt::call_method(seq, PYRT_ID(append), value);
}

}  // namespace marrowby

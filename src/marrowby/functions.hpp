// Name conversions of the helper functions, for the value types that list names through them.
#pragma once
#include "pyrt/pyrt.hpp"

namespace marrowby {

// _convertToAscii(name): UTF-8 umlauts read as Latin-1 spelled in plain ASCII.
pyrt::Ref convert_to_ascii(PyObject* name);
// _convertMatlabFieldName(name, subIdx); subIdx may be nullptr (no subindex).
pyrt::Ref convert_matlab_field_name(PyObject* name, PyObject* subIdx);

}  // namespace marrowby

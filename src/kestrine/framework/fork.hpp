// A child made by fork() holds copies of the parent's drivers, masters and stream files, and
// owns nothing of them but its copies of their descriptors.
#pragma once

#include "pyrt/pyrt.hpp"

namespace kestrine::fork {

// Registers the child's side of a fork with the interpreter, once per process (at import).
void install();

// A stream file just opened: a child made while it is open never writes into it what this
// process has buffered.
void track_stream_file(PyObject* file);

// A base driver or master just made (from their constructors): in a child made while it lives it
// is the parent's.
void track_driver(PyObject* driver);

// A keep-alive HTTP socket just connected: a child made while it is open closes its copy.
void track_socket(PyObject* sock);

// Whether `driver` is a base driver or master that this process inherited at a fork.
bool inherited(PyObject* driver);

}  // namespace kestrine::fork

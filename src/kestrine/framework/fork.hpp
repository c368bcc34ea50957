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

// Whether `driver` is a base driver or master that this process inherited at a fork.
bool inherited(PyObject* driver);

// Raises DriverException ("Master belongs to the parent process ...") when `driver` is one this
// process inherited: for the calls that change what the parent's driver holds without any link
// (the simulation's masters).
void refuse_inherited(PyObject* driver);

}  // namespace kestrine::fork

// The class table of the driver module (classes.cpp).
#pragma once

#include <span>

#include "kestrine/table.hpp"

namespace kestrine {

// The 36 module-level classes in the order of their class statements; nested classes are made by
// their outer class's body.
std::span<const ClassRow* const> module_classes();

}  // namespace kestrine

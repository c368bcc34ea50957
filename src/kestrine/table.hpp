// The driver module's class table: every class as data (name, bases, docstring, enum members,
// the attributes and nested classes of its body, and its methods as signature texts), turned into
// classes at import by one builder.
//
// Method bodies are not part of the table. Each body is registered under the qualified name of its
// method (KESTRINE_BODIES below, from any source file); a method without a registered body fails
// the import.
#pragma once

#include <initializer_list>
#include <span>

#include "pyrt/pyrt.hpp"

namespace kestrine {

// The module namespace, set once by the exec step; lives as long as the process.
extern pyrt::Module* g_module;

// A module global, read when the call runs.
inline pyrt::Ref global(const char* name) { return g_module->global(name); }

enum class Kind : unsigned char {
  Method,
  Static,
  Class,
  Property,        // getter: "name(self)"
  PropertySetter,  // setter of the property in the row before: "name(self, value)"
};

struct MethodRow {
  Kind kind;
  const char* sig;  // "name(self, a, b=None)" exactly as the class table prints it
};

struct Member {
  const char* name;
  long value;
};

struct ClassRow;
using Prelude = void (*)(pyrt::Module&, pyrt::ClassBuilder&);

struct ClassRow {
  const char* name;
  const char* bases;  // "A, B.C": names read when the statement runs ("" for none)
  const char* doc;
  Prelude prelude;    // class attributes and nested classes, in body order (before the methods)
  std::span<const Member> members;
  std::span<const MethodRow> methods;
};

// Runs one class statement: builds the class with its qualified name prefix ("" or "Outer.") and
// returns it. Bases are looked up in `outer_ns` first (a nested class), then among the module's
// globals.
pyrt::Ref build_class(pyrt::Module& m, const ClassRow& row, const char* qualname_prefix = "",
                      PyObject* outer_ns = nullptr);
// A nested class statement inside the body of `outer`: builds it and binds it in `outer`'s body.
pyrt::Ref nested_class(pyrt::Module& m, pyrt::ClassBuilder& outer, const ClassRow& row);

// eval(expr, module globals, locals): literal tables and lookups of the class bodies.
pyrt::Ref eval(const char* expr, PyObject* locals = nullptr);

// --- bodies ---------------------------------------------------------------------------------------

// Abstract operations: NotImplementedError without a message.
pyrt::Ref abstract_body(pyrt::Args& a);
// The one empty body (takes self, does nothing, returns None).
pyrt::Ref empty_body(pyrt::Args& a);

struct BodyEntry {
  const char* qualname;  // "Class.method"; a property setter as "Class.name="
  pyrt::Body body;
  const char* doc = nullptr;  // the method's docstring, where it has one
};

// Registers bodies at load time; the builder takes them when it makes the classes. A name that
// matches no method of the table fails the import (a typo must not leave a placeholder behind).
struct BodyRegistration {
  BodyRegistration(std::initializer_list<BodyEntry> entries);
};

#define KESTRINE_CAT2(a, b) a##b
#define KESTRINE_CAT(a, b) KESTRINE_CAT2(a, b)
#define KESTRINE_BODIES \
  static const ::kestrine::BodyRegistration KESTRINE_CAT(kestrine_bodies_, __LINE__)

// Checks after the last class statement that every registered body found its method.
void check_bodies_used();

// Compile-time text for bodies that answer a fixed text or look up a fixed global.
template <size_t N>
struct Lit {
  char s[N];
  constexpr Lit(const char (&a)[N]) {
    for (size_t i = 0; i < N; ++i) s[i] = a[i];
  }
};

}  // namespace kestrine

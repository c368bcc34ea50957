// Turning the class table into classes: one class statement per row, methods bound to their
// registered bodies or to the placeholder.
#include "kestrine/table.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrine {

// Null until the module's exec step sets it; eval() and global() dereference it without a check,
// so neither may run earlier.
pyrt::Module* g_module = nullptr;

namespace {

// One registered body, with a flag that take_body() sets and check_bodies_used() reads once the
// classes are built.
struct BodySlot {
  pyrt::Body body;
  const char* doc;
  bool used = false;
};

// Filled by the static registrations of the source files, before the module is loaded.
std::vector<BodyEntry>& registrations() {
  // A function-local static is constructed on first use, so registrations from other source files
  // may run in any order of static initialisation.
  static std::vector<BodyEntry> v;
  return v;
}

std::unordered_map<std::string_view, BodySlot>& bodies() {
  // Built once, on the first lookup: an entry registered after that is not seen, and of two
  // entries with the same name emplace keeps the first. The keys are views into the entries'
  // qualname text, which must therefore outlive the map, as string literals do.
  static std::unordered_map<std::string_view, BodySlot> map = [] {
    std::unordered_map<std::string_view, BodySlot> m;
    for (const BodyEntry& e : registrations()) m.emplace(e.qualname, BodySlot{e.body, e.doc});
    return m;
  }();
  return map;
}

struct Taken {
  pyrt::Body body;
  const char* doc;
};

Taken take_body(const std::string& qualname) {
  auto& map = bodies();
  auto it = map.find(qualname);
  // Every method of the table has its body: a missing one fails the import, like a typo.
  if (it == map.end()) pyrt::raise(PyExc_SystemError, "no body registered for %s", qualname.c_str());
  it->second.used = true;
  return {it->second.body, it->second.doc};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A name of a class statement's base list: "A" or "A.B". The first part is looked up in the
// enclosing class body (for a nested class), then among the module globals.
pyrt::Ref lookup_base(pyrt::Module& m, std::string_view dotted, PyObject* outer_ns) {
  // For "A.B" dot is 1 and the head is "A"; the loop below then drops two characters, finds no
  // further dot in "B" and reads that attribute last. Without a dot, substr up to npos gives the
  // whole name and the loop is skipped.
  size_t dot = dotted.find('.');
  std::string head(dotted.substr(0, dot));
  pyrt::Ref obj;
  if (outer_ns) {
    pyrt::Ref key = pyrt::str(head);
    PyObject* v = PyObject_GetItem(outer_ns, key);
    if (v) {
      obj = pyrt::Ref::steal(v);
    } else if (!pyrt::clear_ordinary_error(PyExc_KeyError)) {
      throw pyrt::Error();
    }
  }
  if (!obj) obj = m.global(head.c_str());
  while (dot != std::string_view::npos) {
    dotted.remove_prefix(dot + 1);
    dot = dotted.find('.');
    std::string part(dotted.substr(0, dot));
    obj = pyrt::getattr(obj, part.c_str());
  }
  return obj;
}

pyrt::Ref bases_tuple(pyrt::Module& m, std::string_view text, PyObject* outer_ns) {
  pyrt::Ref t = pyrt::check(PyTuple_New(0));
  if (trim(text).empty()) return t;
  std::vector<pyrt::Ref> items;
  while (true) {
    size_t comma = text.find(',');
    items.push_back(lookup_base(m, trim(text.substr(0, comma)), outer_ns));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  t = pyrt::check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  // PyTuple_SET_ITEM takes over the reference, so each Ref has to release its own.
  for (size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(t.get(), i, items[i].release());
  return t;
}

std::string method_name(const char* sig) {
  std::string_view s(sig);
  return std::string(s.substr(0, s.find('(')));
}

}  // namespace

BodyRegistration::BodyRegistration(std::initializer_list<BodyEntry> entries) {
  auto& v = registrations();
  v.insert(v.end(), entries.begin(), entries.end());
}

void check_bodies_used() {
  for (const auto& [name, slot] : bodies())
    if (!slot.used) {
      // The %s format needs a terminated string, which a string_view does not promise.
      std::string n(name);
      pyrt::raise(PyExc_SystemError, "body registered for an unknown method: %s", n.c_str());
    }
}

pyrt::Ref abstract_body(pyrt::Args&) { pyrt::raise_object(PyExc_NotImplementedError); }

pyrt::Ref empty_body(pyrt::Args&) { return {}; }

pyrt::Ref eval(const char* expr, PyObject* locals) {
  return pyrt::eval_text(expr, g_module->dict(), locals);
}

pyrt::Ref build_class(pyrt::Module& m, const ClassRow& row, const char* qualname_prefix, PyObject* outer_ns) {
  pyrt::Ref bases = bases_tuple(m, row.bases, outer_ns);
  pyrt::ClassBuilder cb(m, row.name, bases, row.doc, qualname_prefix);
  // The prelude runs before the members and methods are added, so a nested class built there
  // cannot name them as bases through the outer namespace.
  if (row.prelude) row.prelude(m, cb);
  for (const Member& mem : row.members) cb.attr(mem.name, pyrt::integer(mem.value));
  const std::string prefix = cb.qualname() + ".";
  for (size_t i = 0; i < row.methods.size(); ++i) {
    const MethodRow& r = row.methods[i];
    const std::string name = method_name(r.sig);
    const Taken t = take_body(prefix + name);
    switch (r.kind) {
      case Kind::Method:
        cb.def(r.sig, t.body, t.doc);
        break;
      case Kind::Static:
        cb.staticdef(r.sig, t.body, t.doc);
        break;
      case Kind::Class:
        cb.classdef(r.sig, t.body, t.doc);
        break;
      case Kind::Property: {
        pyrt::Body setter = nullptr;
        // A setter counts only in the row right after its getter. Its body is found under the
        // getter's name, e.g. "Outer.Inner.size=", and the extra increment keeps the loop from
        // meeting that row again.
        if (i + 1 < row.methods.size() && row.methods[i + 1].kind == Kind::PropertySetter) {
          setter = take_body(prefix + name + "=").body;
          ++i;
        }
        cb.prop(name.c_str(), t.body, setter, t.doc);
        break;
      }
      case Kind::PropertySetter:
        // Reached only by a setter row that no Property row directly precedes, since the case
        // above consumes the paired ones.
        pyrt::raise(PyExc_SystemError, "property setter without getter: %s", r.sig);
    }
  }
  return cb.build();
}

pyrt::Ref nested_class(pyrt::Module& m, pyrt::ClassBuilder& outer, const ClassRow& row) {
  const std::string prefix = outer.qualname() + ".";
  pyrt::Ref cls = build_class(m, row, prefix.c_str(), outer.ns());
  // Bound only after the build succeeded; from here on, later nested classes of the same body can
  // use it as a base.
  outer.attr(row.name, cls);
  return cls;
}

}  // namespace kestrine

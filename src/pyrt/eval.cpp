// Expressions written as data in signature texts and class bodies (constants, names, attributes,
// calls with positional arguments, tuples, lists and dicts), evaluated without the compiler:
// compiling each of hundreds of parameter defaults cost most of an import. Any other text goes to
// the interpreter's eval, which also gives the syntax errors.
#include "pyrt/internal.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace pyrt {
namespace {

// ASCII letters only: a name with any other letter fails the first pass, so the whole text is left
// to eval.
bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex_digit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// None, True and False are missing from the list because expr_inner tests for them before it asks
// here.
bool keyword(std::string_view w) {
  static constexpr std::string_view words[] = {
      "and",   "as",     "assert", "async",  "await",  "break",    "class",  "continue", "def",
      "del",   "elif",   "else",   "except", "finally", "for",     "from",   "global",   "if",
      "import", "in",    "is",     "lambda", "nonlocal", "not",    "or",     "pass",     "raise",
      "return", "try",   "while",  "with",   "yield"};
  return std::find(std::begin(words), std::end(words), w) != std::end(words);
}

// The compiler interns the string constants that look like names.
Ref interned_if_name(Ref s) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s.get());
  // A string with other characters could not pass the test below, and its data need not be one
  // byte per character, which the scan assumes.
  if (!PyUnicode_IS_ASCII(s.get())) return s;
  const char* p = reinterpret_cast<const char*>(PyUnicode_DATA(s.get()));
  // Digits may come first here: both 'abc' and '1a' are interned, 'a b' is not.
  if (!std::all_of(p, p + n, name_char)) return s;
  // PyUnicode_InternInPlace may swap the pointer for an older equal string and moves the reference
  // along with it, so ownership leaves the Ref before the call and is taken back after it.
  PyObject* o = s.release();
  PyUnicode_InternInPlace(&o);
  return Ref::steal(o);
}

// Reads the text twice: first only to see that it is all in the subset (so nothing runs twice when
// it is not), then to make the object.
class Reader {
 public:
  // Keeps a view and two borrowed pointers, so the text and both mappings must outlive the reader.
  Reader(std::string_view text, PyObject* globals, PyObject* locals)
      : t_(text), globals_(globals), locals_(locals) {}

  // First pass: walks the grammar without looking up names, fetching attributes or calling
  // anything. False means the text is outside the subset, with no Python error left set.
  bool readable() {
    run_ = false;
    pos_ = 0;
    depth_ = 0;
    Ref unused;
    return expr(unused) && at_end();
  }

  // Second pass, to be run only after readable() returned true. It takes the same path through the
  // text, now with effects, so errors from lookups and calls leave as exceptions.
  Ref value() {
    run_ = true;
    pos_ = 0;
    depth_ = 0;
    Ref r;
    if (!expr(r) || !at_end()) raise(PyExc_SystemError, "pyrt: expression changed while read");
    return r;
  }

 private:
  std::string_view t_;
  PyObject* globals_;
  PyObject* locals_;
  size_t pos_ = 0;
  int depth_ = 0;  // brackets open: line ends are blanks only inside them
  bool run_ = false;

  bool more() const { return pos_ < t_.size(); }
  // The '\0' at the end matches none of the characters the callers test for, so they need no
  // separate end check.
  char peek() const { return more() ? t_[pos_] : '\0'; }
  void blanks() {
    while (more()) {
      char c = t_[pos_];
      if (c == ' ' || c == '\t' || (depth_ > 0 && (c == '\n' || c == '\r')))
        ++pos_;
      else
        break;
    }
  }
  // Skips blanks even when it then fails; the callers go on to look for another character at the
  // same place, so this does no harm.
  bool take(char c) {
    blanks();
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  bool at_end() {
    blanks();
    while (more() && (t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
    return !more();
  }

  bool expr(Ref& out) {
    // Bounds the recursion: 64 nested expressions are read here, a 65th sends the text to eval.
    // Neither pass resets the counter; a successful first pass has brought it back to 0, and after
    // a failed one the reader is dropped.
    if (++depth_guard_ > 64) return false;
    bool ok = expr_inner(out);
    --depth_guard_;
    return ok;
  }
  int depth_guard_ = 0;

  bool expr_inner(Ref& out) {
    blanks();
    if (peek() == '-') {
      ++pos_;
      blanks();
      // Returns without the postfix loop because attribute access binds tighter than minus: "-1
      // .real" means -(1 .real), so the leftover text makes the pass fail and eval handles it.
      // "-x" fails here as well.
      return digit(peek()) && number(out, true);
    }
    bool postfix_ok = true;
    char c = peek();
    if (c == '(') {
      if (!sequence(out, '(', ')')) return false;
    } else if (c == '[') {
      if (!sequence(out, '[', ']')) return false;
    } else if (c == '{') {
      if (!mapping(out)) return false;
    } else if (c == '\'' || c == '"') {
      if (!strings(out)) return false;
    } else if (digit(c)) {
      if (!number(out, false)) return false;
      // A number followed by '.' or '(' is left to eval.
      postfix_ok = false;
    } else if (name_start(c)) {
      size_t start = pos_;
      while (more() && name_char(t_[pos_])) ++pos_;
      std::string_view w = t_.substr(start, pos_ - start);
      if (w == "None") {
        out = none();
      } else if (w == "True" || w == "False") {
        out = boolean(w == "True");
      } else if (keyword(w)) {
        // Words such as "lambda" and "not" begin an expression that this grammar does not cover.
        return false;
      } else if (run_) {
        out = lookup(w);
      }
    } else {
      return false;
    }
    while (true) {
      blanks();
      char p = peek();
      if (p == '.' && postfix_ok) {
        ++pos_;
        blanks();
        size_t start = pos_;
        while (more() && name_char(t_[pos_])) ++pos_;
        std::string_view w = t_.substr(start, pos_ - start);
        if (w.empty() || !name_start(w[0]) || keyword(w)) return false;
        if (run_) {
          std::string name(w);
          out = getattr(out, name.c_str());
        }
      } else if (p == '(' && postfix_ok) {
        ++pos_;
        ++depth_;
        std::vector<Ref> args;
        while (!take(')')) {
          Ref a;
          // Leaving early keeps depth_ raised; both passes set it to 0 again when they start.
          if (!expr(a)) return false;
          args.push_back(std::move(a));
          blanks();
          if (peek() == '=') return false;  // keyword arguments go to eval
          if (!take(',')) {
            if (!take(')')) return false;
            break;
          }
        }
        --depth_;
        if (run_) {
          // Borrowed pointers: `args` owns the values and stays alive until the call has returned.
          std::vector<PyObject*> raw;
          raw.reserve(args.size());
          for (auto& a : args) raw.push_back(a.get());
          out = check(PyObject_Vectorcall(out, raw.data(), raw.size(), nullptr));
        }
      } else {
        // Operators, subscripts and string prefixes such as b'x' end up here with text left over.
        // The caller then finds neither its separator nor the end, and the whole text goes to
        // eval.
        return true;
      }
    }
  }

  // "(a, b)", "(a)", "()", "[a, b]": items up to `close`, a trailing comma allowed.
  bool sequence(Ref& out, char open, char close) {
    ++pos_;
    ++depth_;
    std::vector<Ref> items;
    // Tells "(a)" from "(a,)": after the loop it holds whether the last item was followed by a
    // comma.
    bool comma = false;
    while (!take(close)) {
      Ref v;
      if (!expr(v)) return false;
      items.push_back(std::move(v));
      comma = take(',');
      if (!comma) {
        if (!take(close)) return false;
        break;
      }
    }
    --depth_;
    // "(a)" gives a itself, while "(a,)" leaves comma true and becomes a tuple of one. "[a]" is a
    // list either way.
    if (open == '(' && items.size() == 1 && !comma) {  // parentheses around one value
      out = std::move(items[0]);
      return true;
    }
    if (!run_) return true;
    Py_ssize_t n = static_cast<Py_ssize_t>(items.size());
    out = check(open == '(' ? PyTuple_New(n) : PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // The SET_ITEM macros take over the reference, so each item is released from its Ref.
      PyObject* v = items[static_cast<size_t>(i)].release();
      if (open == '(')
        PyTuple_SET_ITEM(out.get(), i, v);
      else
        PyList_SET_ITEM(out.get(), i, v);
    }
    return true;
  }

  // "{k: v, ...}", keys and values read in turn as the interpreter evaluates them.
  bool mapping(Ref& out) {
    ++pos_;
    ++depth_;
    if (run_) out = dict();
    while (!take('}')) {
      Ref k, v;
      // A set such as "{1, 2}" fails at the missing ':' and "{**d}" at its first '*'; both go to
      // eval.
      if (!expr(k) || !take(':') || !expr(v)) return false;
      // A repeated key keeps the later value, as in a dict display.
      if (run_) check(PyDict_SetItem(out, k, v));
      if (!take(',')) {
        if (!take('}')) return false;
        break;
      }
    }
    --depth_;
    return true;
  }

  // One or more adjacent plain string literals, joined.
  bool strings(Ref& out) {
    Ref joined;
    while (peek() == '\'' || peek() == '"') {
      char q = t_[pos_];
      if (t_.substr(pos_, 3) == std::string_view(std::string(3, q))) return false;  // triple quotes
      size_t start = ++pos_;
      bool escaped = false;
      while (true) {
        if (!more()) return false;
        char c = t_[pos_];
        if (c == q) break;
        if (c == '\n' || c == '\r') return false;
        if (c == '\\') {
          escaped = true;
          // escape() moves past the whole sequence, so an escaped quote does not end the literal.
          if (!escape()) return false;
          continue;
        }
        ++pos_;
      }
      std::string_view body = t_.substr(start, pos_ - start);
      ++pos_;
      // PyUnicode_DecodeUnicodeEscape reads bytes above 127 as Latin-1, which would garble UTF-8
      // text, so escapes mixed with non-ASCII characters go to eval.
      if (escaped && !std::all_of(body.begin(), body.end(), [](char c) { return (c & 0x80) == 0; }))
        return false;
      if (run_) {
        Py_ssize_t n = static_cast<Py_ssize_t>(body.size());
        Ref part = check(escaped ? PyUnicode_DecodeUnicodeEscape(body.data(), n, "strict")
                                 : PyUnicode_DecodeUTF8(body.data(), n, "strict"));
        joined = joined ? check(PyUnicode_Concat(joined, part)) : std::move(part);
      }
      blanks();
    }
    if (run_) out = interned_if_name(std::move(joined));
    return true;
  }

  // A backslash and what follows it at pos_: only the escapes whose meaning is plain.
  bool escape() {
    ++pos_;
    if (!more()) return false;
    char c = t_[pos_++];
    if (std::strchr("\\'\"ntrabfv", c)) return true;
    if (c >= '0' && c <= '7') {
      // One octal digit is already read and at most two more belong to it: in "\1234" the escape
      // is \123 and the 4 is ordinary text.
      for (int i = 0; i < 2 && more() && t_[pos_] >= '0' && t_[pos_] <= '7'; ++i) ++pos_;
      return true;
    }
    int n = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
    // Named escapes (\N{...}), unknown ones and a backslash before a line end have n == 0 and are
    // left to eval.
    if (!n || pos_ + static_cast<size_t>(n) > t_.size()) return false;
    for (int i = 0; i < n; ++i)
      if (!hex_digit(t_[pos_++])) return false;
    return true;
  }

  // Integers (any base, underscores) and decimal floats; complex and anything odd go to eval.
  bool number(Ref& out, bool negative) {
    size_t start = pos_;
    bool is_float = false;
    if (t_[pos_] == '0' && pos_ + 1 < t_.size() && std::strchr("xXoObB", t_[pos_ + 1])) {
      pos_ += 2;
      while (more() && (hex_digit(t_[pos_]) || t_[pos_] == '_')) ++pos_;
    } else {
      while (more()) {
        char c = t_[pos_];
        if (digit(c) || c == '_') {
          ++pos_;
        } else if (c == '.' || c == 'e' || c == 'E') {
          is_float = true;
          ++pos_;
          // A sign belongs to the number only right after the exponent letter: "1e-5" is read
          // whole, "1-5" stops at the minus.
          if ((c == 'e' || c == 'E') && more() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
        } else {
          break;
        }
      }
    }
    if (more() && name_char(t_[pos_])) return false;  // 1j, 0x1g, ...
    std::string text;
    if (negative) text += '-';
    text.append(t_.substr(start, pos_ - start));
    if (is_float) {
      // PyOS_string_to_double does not accept the underscores that Python literals allow.
      if (text.find('_') != std::string::npos) return false;
      char* stop = nullptr;
      double v = PyOS_string_to_double(text.c_str(), &stop, nullptr);
      // -1.0 is also a valid result, so only a set error marks a failure.
      if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      // Catches text the loop let through but the conversion stopped in, such as "1.2.3".
      if (stop != text.c_str() + text.size()) return false;
      if (run_) out = floating(v);
      return true;
    }
    // "007" is no literal, though int() of it is.
    size_t d = negative ? 1 : 0;
    // "007" has a 7 after its zeros and is refused; "00" has only zeros and is a valid literal.
    // The offset d skips the minus sign.
    if (text.size() > d + 1 && text[d] == '0' && !std::strchr("xXoObB", text[d + 1]) &&
        text.find_first_not_of("0_", d) != std::string::npos)
      return false;
    // Base 0 takes the base from the prefix and rejects misplaced underscores and wrong digits,
    // such as "0b12". The integer is built in the first pass too, because this call is the check.
    PyObject* v = PyLong_FromString(text.c_str(), nullptr, 0);
    if (!v) {
      PyErr_Clear();
      return false;
    }
    Ref r = Ref::steal(v);
    if (run_) out = std::move(r);
    return true;
  }

  // A name as eval finds it: the local mapping, the globals, then the builtins.
  Ref lookup(std::string_view w) {
    std::string text(w);
    Ref name = check(PyUnicode_InternFromString(text.c_str()));
    if (locals_ && locals_ != globals_) {
      // An exact dict can be read directly. Any other mapping goes through its own __getitem__,
      // where a KeyError means "look further" and every other error is passed on.
      if (PyDict_CheckExact(locals_)) {
        if (Ref v = dict_get(locals_, name)) return v;
      } else {
        PyObject* v = PyObject_GetItem(locals_, name);
        if (v) return Ref::steal(v);
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw Error();
        PyErr_Clear();
      }
    }
    if (Ref v = dict_get(globals_, name)) return v;
    Ref builtins = dict_get(globals_, PYRT_ID(__builtins__));
    // `__builtins__` may be the module or its dict; both are brought to a dict here, and anything
    // else falls back to the interpreter's current builtins.
    if (builtins && PyModule_Check(builtins.get())) builtins = Ref::borrow(PyModule_GetDict(builtins));
    if (!builtins || !PyDict_Check(builtins.get())) builtins = Ref::borrow(PyEval_GetBuiltins());
    if (builtins) {
      if (Ref v = dict_get(builtins, name)) return v;
    }
    raise(PyExc_NameError, "name '%U' is not defined", name.get());
  }
};

}  // namespace

Ref eval_text(std::string_view text, PyObject* globals, PyObject* locals) {
  // the defaults of most parameters
  if (text == "None") return none();
  if (text == "False" || text == "True") return boolean(text == "True");
  Reader r(text, globals, locals);
  // Nothing is evaluated until the whole text has passed, so the fallback below cannot repeat a
  // call already made.
  if (r.readable()) return r.value();
  // PyRun_String needs a terminated string, which a view does not promise.
  std::string expr(text);
  return check(PyRun_String(expr.c_str(), Py_eval_input, globals, locals ? locals : globals));
}

}  // namespace pyrt

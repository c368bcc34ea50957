// The life of a base driver or master: one state, changed by one function.
//
//   open --(a close, disconnect or removal begins: the mark)--> ending --(its book-keeping done)--> ended
//
// A master whose plain disconnect ends goes back to open (it may connect again); a removed master
// and every master of a closed base driver end for good, as the base driver does.
//
// What a call commits to an object's life (a registry entry, a port taken, a timer or stream
// started, a `_connected` mark) passes commit(): a step that finds its owner no longer open is
// undone and refused, so nothing is registered, started or marked after its owner's ending began,
// whichever thread makes it and however late. An ending marks first (begin_ending) and then finishes
// its book-keeping through an Ending, which holds a Ctrl-C (or a signal handler's error) that meets a
// step until the last step is done and raises it then, once. What an ending waits for (the wire,
// another thread's turn) is given up once it is interrupted: Ending::wait.
//
// The state sits in the object's `_lifeState` (0 open, 1 ending, 2 ended); it changes only here,
// with the GIL held and no Python code run between its read and its write, under a short C++ lock
// of its own that nothing else is ever taken under.
#pragma once

#include <functional>

#include "pyrt/ending.hpp"
#include "pyrt/pyrt.hpp"

namespace kestrine::life {

enum class State : int { kOpen = 0, kEnding = 1, kEnded = 2 };

// The object's state; an object that has none yet is open.
State state(PyObject* obj);
inline bool is_open(PyObject* obj) { return state(obj) == State::kOpen; }

// The one transition function: moves `obj` to `to` when it is in `from` (a mask of states: bit
// 1 << State) and says whether it did. Nothing else writes the state.
constexpr unsigned bit(State s) { return 1u << static_cast<int>(s); }
bool transition(PyObject* obj, unsigned from, State to);

// The mark of an ending: open -> ending. False when another ending is under way or done.
inline bool begin_ending(PyObject* obj) { return transition(obj, bit(State::kOpen), State::kEnding); }

// Whether `master` (or its base driver) has an ending under way or done: a holder of the master's
// turn that loops (a stream read, a tick, an owed wait) gives way to it at once.
bool ending_marked(PyObject* master);

// Whether `obj` is open and, when it is a master, its base driver (`baseDrv`) too.
bool owners_open(PyObject* obj);

// MasterNotConnectedException when `obj` (a base driver, or a master and its base driver) is not
// open: the refusal of a call that would commit to an ended life.
void refuse_unless_open(PyObject* obj);

// A commit to `owner`'s life: refused before `step` when the owner is not open; after `step`, an
// owner whose ending began meanwhile has `undo` run (to its end, see Ending) and the call refused.
// So a commit either comes before the ending's mark (and the ending finds it and ends it) or is
// taken back by its own call.
void commit(PyObject* owner, const std::function<void()>& step, const std::function<void()>& undo);

// A connect's `_connected` mark, a commit: set only while the master and its base driver are open.
void mark_connected(PyObject* master);

// A master's disconnect (also a removal's): the master is marked ending for the scope, from the
// first change on (after every refusal); at its end it is open again, ready for a new connect (a
// removed master may be connected anew, unlisted). A master ends for good only with its base
// driver. A disconnect inside another one's scope leaves the mark to the outer one.
class MasterEnding {
 public:
  explicit MasterEnding(PyObject* master);
  ~MasterEnding();
  MasterEnding(const MasterEnding&) = delete;
  MasterEnding& operator=(const MasterEnding&) = delete;

 private:
  pyrt::Ref master_;
  bool marked_ = false;
};

// The mark of a base driver's close: ending, and `_active` false (the attribute hosts read).
void mark_closing(PyObject* base);

// A base driver's close: marked (mark_closing) from the scope's start and ended at its end,
// whatever the close met: a base driver is never opened again.
class BaseEnding {
 public:
  explicit BaseEnding(PyObject* base);
  ~BaseEnding();
  BaseEnding(const BaseEnding&) = delete;
  BaseEnding& operator=(const BaseEnding&) = delete;

 private:
  pyrt::Ref base_;
};

// The book-keeping of an ending runs through a pyrt::Ending (pyrt/ending.hpp): a Ctrl-C that meets
// a step is held to the last step and raised then, once.
using Ending = pyrt::Ending;

// --- the end of an interrupted or failed ending (framework/ending.cpp) ---------------------------

// now + seconds on the clock the ends below wait by; kEndWait: how long a cut-short ending waits in
// all for what another thread still does on its master (a stream tick writing its file, a lock).
double deadline(double seconds);
constexpr double kEndWait = 0.5;

// What a master kind ends of its own link when its ending is cut short (a USB master's serial
// port: released, never left held), registered once per class (by its name, found along a master's
// MRO) when the module is loaded.
using LinkEnder = void (*)(PyObject* master, Ending& e);
bool add_link_ender(const char* class_name, LinkEnder fn);

// The timer in `owner.<attr>` (None for none), as a step of an ending: its loop told to end, the
// threading module made to forget it and the owner let go of it; what met it (a Ctrl-C inside
// cancel()) is raised after that.
void end_timer(PyObject* owner, PyObject* attr);

// Ends `master` now, each step through `e`: marked not connected, its event timer and stream
// ended (the stream's file closed after its writer's last line, see ending.cpp), its ports and
// active entry unlisted (its device drivers say disconnected), for good its master entry too, and
// its kind's link ended. Waits (for the stream's thread, for the master's lock) last until `until`
// at most, and not at all once `e` is interrupted.
void end_master_now(PyObject* master, bool for_good, Ending& e, double until);

// A disconnect cut short after its mark (Ctrl-C, a failure; the error pending): the master ends all
// the same through end_master_now (and `more`, a kind's own step), then that error goes on, once.
[[noreturn]] void end_cut_short(PyObject* master, bool for_good, const std::function<void(Ending&)>& more = {});

// The masters the registry lists for `base` (as masters or active ones), by identity.
pyrt::Ref own_masters(PyObject* base);

// Ends `base` now, after its mark (BaseEnding's, `_active` false): ended, each of its masters ended
// for good as above, its kind unlisted. The kind's own link (a socket, web pools) is the caller's
// to end.
void end_base_now(PyObject* base, Ending& e, double until);

}  // namespace kestrine::life

// Answers that come after their request ended, written once for the links whose answers carry too
// little of their request to be told from the next request's own (RUZ USB and RUZ Ethernet, whose
// answers name a code and a port but no ISDU index, and ifm USB, whose replies name nothing).
//
// A request that did not end with its answer (a time-out, Ctrl-C, an error) may still be answered,
// a request sent more than once may be answered once per send, and a master may send an answer
// twice. None of these may be taken for a later request's answer. Each link keeps a mark of its
// state (`_linkOutOfStep` of a USB master, one entry per master address in the RUZ Ethernet base
// driver's `_linkMarks`), in one of three states:
//
//   in step   nothing is owed;
//   owed      `owed` answers are owed, one per send that got none, the last of those sends written
//             at `since` (monotonic, now()); `doubt` says that the request that owes them is in
//             doubt, so its receive looks for a following answer;
//   in doubt  nothing is known to be owed, but what the link saw (a broken telegram, a check that
//             failed) says an answer may still be on its way.
//
// Before each request (OwedWait): what waits is read (events and stream samples routed, answers
// dropped), whatever the mark says: an answer that waited when a request was written is never that
// request's. With answers owed, the request first waits for them until twice a request's own wait
// after the last send that owes one, and drops as many answers that fit the owed request as are
// owed; an answer that does not fit is dropped and never ends the wait. Once all owed answers are
// dropped, what fits is still dropped until the link has been quiet for kFollowWindow (a copy, the
// rest of a reply). When the wait ends with answers still owed (or was over before it began: the
// host paused), or the link was in doubt, the next request is in doubt: when its answer is
// followed within kFollowWindow by another that fits it, the first is dropped and the later one
// taken (Following; a slow master answers in order), unless it is a copy of one seen already.
//
// What remains (docs/late-answers.md): an owed answer later than that wait that is not
// followed at once by the next request's own; and a copy of an answer on a link in step that comes
// after the next request of the same code and port was written and before that request's own
// answer (telling it apart would cost every healthy exchange a wait).
//
// Each link gives the rest: what waits, a wait until something is readable or a deadline, whether
// an answer fits the owed request, and the routing of events and samples.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "pyrt/pyrt.hpp"

namespace kestrine::late {

// A second answer that comes this soon after the first counts as following it at once; after the
// owed answers the link must be quiet this long.
inline constexpr double kFollowWindow = 0.25;
// At most this many answers are passed over for one that follows them at once, and dropped after
// the owed ones (a master that keeps sending copies ends the look there).
inline constexpr int kMostFollowing = 16;

// The one monotonic clock of the links, in seconds.
double now();

// --- the mark --------------------------------------------------------------------------------------

enum class State { InStep, Owed, InDoubt };

struct Mark {
  State state = State::InStep;
  double since = 0;    // owed: when the last send that owes an answer was written
  int owed = 0;        // owed: how many answers
  bool doubt = false;  // owed: the request that owes them is in doubt

  static Mark in_step() { return {}; }
  static Mark in_doubt() { return {State::InDoubt, 0, 0, false}; }
  bool is_owed() const { return state == State::Owed; }
  // A request (or a send of it again) was written at `at`: its answer is owed.
  Mark sent(double at) const {
    if (state == State::Owed) return {State::Owed, at, std::min(owed + 1, 1 << 20), doubt};
    return {State::Owed, at, 1, state == State::InDoubt};
  }
  // A receive took an answer, having passed over `passed` others that fitted: the rest stay owed.
  Mark answered(int passed) const {
    if (state == State::Owed && owed > 1 + passed) return {State::Owed, since, owed - 1 - passed, false};
    return in_step();
  }
  // What the link saw says an answer may still come: an owed answer stays owed.
  Mark doubted() const { return state == State::Owed ? *this : in_doubt(); }
  // Whether a receive that takes an answer looks for one that follows it.
  bool look_for_following() const { return state == State::Owed && doubt; }
};

// The mark's Python form: False in step, True in doubt; owed: the float `since` (one answer, no
// doubt, the common case, which costs one float) or the tuple (since, owed, doubt). Anything else
// that tests true (a flag a test or an older object set) reads as in doubt. A mark cell (below)
// reads as the mark it holds.
Mark read_mark(PyObject* mark);
pyrt::Ref mark_object(const Mark& m);

// A mark cell: a small bytearray that holds one link's mark and is written in place, for a link
// whose marks sit in a dict (RUZ Ethernet, one per master): a healthy exchange then changes no
// dict entry and makes no object.
pyrt::Ref new_cell(const Mark& m);
// Whether `o` is a mark cell.
bool is_cell(PyObject* o);
Mark read_cell(PyObject* cell);
void write_cell(PyObject* cell, const Mark& m);

// --- before a request ------------------------------------------------------------------------------

// The wait before a request, for the link's mark. The link reads what comes until until() (a time
// already past: only what waits now), hands each answer it reads to answer() with whether it fits
// the owed request, and routes the rest; then request_in_doubt() says whether the request it
// writes next is in doubt.
class OwedWait {
 public:
  // `bound`: how long a request waits for its own answer.
  OwedWait(const Mark& mark, double bound);
  double until() const { return until_; }
  bool waits() const { return waited_; }
  void answer(bool fits);
  // Answers still owed, whether the wait ran or was over before it began (the host paused): the
  // owed one may yet come just ahead of the request's own.
  bool request_in_doubt() const { return owed_ > 0 || doubt_; }
  // The mark when the wait is cut short (Ctrl-C): what is not dropped yet stays owed; with nothing
  // owed any more, in doubt (the rest of the wait's look for copies was not done).
  Mark left() const;

 private:
  double since_;
  int owed_;
  bool doubt_;
  bool waited_ = false;  // the link was waited for at all (an owed answer still due)
  int after_ = 0;        // fitting answers dropped after the owed ones
  double end_;           // the owed answers come by then at the latest
  double until_;
};

// --- the receive -----------------------------------------------------------------------------------

// The look of a request in doubt for an answer that follows the one it took (`taken`): the link
// reads what comes until until(), routes the rest, and hands each answer to take() with whether it
// fits the request; true means the new answer is taken in place of the one before it. A copy of an
// answer seen in this look (the same bytes) is dropped: it is no later answer, and had it been the
// request's own, the one it copies says the same.
class Following {
 public:
  explicit Following(PyObject* taken);
  double until() const { return until_; }
  bool take(bool fits, PyObject* answer);
  int passed() const { return passed_; }

 private:
  int passed_ = 0;
  double until_;
  std::vector<pyrt::Ref> seen_;
};

// --- links closed while an answer was owed -------------------------------------------------------

// A link is closed (a USB port, the RUZ Ethernet socket) while an answer owed on it may still come
// through the next link to the same master (a connect after an interrupted one): the mark is kept
// per master address (text; anything else is not kept), and taken by the next link of that address.
// With it goes what the owing request's answer must match, in the link's own terms (`request`; -1:
// nothing known, any answer of that master fits), and how long that link's requests waited for
// their answers (`bound`): the next link waits for the owed answers by the shorter of that wait and
// its own. Guarded by the GIL.
struct Kept {
  Mark mark;
  long request = -1;
  double bound = 0;
  // The mark in the terms of a link whose requests wait `link_bound`: `since` moved so that its
  // OwedWait ends by the shorter of the two waits. Once taken, the debt is that link's own (a later
  // change of its time-outs moves it as it moves the link's own debts).
  Mark for_link(double link_bound) const;
};
void keep_owed(PyObject* address, const Mark& m, double bound, long request = -1);
std::optional<Kept> take_kept(PyObject* address);
// An answer of `address` came to the next link before it wrote anything (its first drain): when
// `fits(request)` says it is the owing request's answer, one of the kept owed answers, dropped
// there; any other answer (a stray copy of another one) pays nothing. With none left owed, the
// next link's first request is in doubt (a copy may follow), and waits for nothing.
void answer_to_kept(PyObject* address, const std::function<bool(long request)>& fits);

// The mark of a link that is closed (`old`) and the one kept for its address, as the new link
// (whose requests wait `bound`) starts: whichever owes the later answer, in the new link's terms
// (nothing held, no doubt). The link's own debt, kept at its close, is the kept one.
Mark reopened(const Mark& old, const std::optional<Kept>& kept, double bound);

}  // namespace kestrine::late

// What this process holds towards the masters (sockets, serial ports, HTTP pools): the links.
// A child made by fork() gets copies of them, which are the parent's: each layer registers its
// links here as it makes them, with what a child does to its copy, and the fork module runs that
// in the child without knowing any transport.
#pragma once

#include "pyrt/pyrt.hpp"

namespace kestrine::links {

// The refusal of a call that would reach a master of the parent's.
inline constexpr char kParentText[] =
    "Master belongs to the parent process: a child made by fork() must open drivers of its own";

// What a child does to its copy of a link: closes the copy's descriptors, sends nothing. Runs with
// the GIL; what it raises is reported as an at-fork hook's error, and the other links are released
// all the same.
using Release = void (*)(PyObject* link);

// Follows `link` (weakly) from now on: in a child made while it lives, `release` runs on it and
// refuse_inherited() refuses it. Register a link as soon as it exists, before the open or connect
// that follows (what is being opened at a fork is released as what is open). An object that takes
// no weak reference cannot be followed.
void track(PyObject* link, Release release);

// Whether `link` is one this process inherited at a fork.
bool inherited(PyObject* link);

// Raises DriverException (kParentText) when `link` is one this process inherited at a fork: the
// check of every use of a link that would reach a master.
void refuse_inherited(PyObject* link);

// Held by a thread around an open that makes descriptors before the link can tell them (a serial
// port's open, a socket made before it is followed): a fork waits for every open under way in
// other threads to end (at most kForkWait, then it goes on), and an open waits for a fork under
// way, so that a child's copy of a link holds every descriptor its open made. A fork from the
// opening thread itself (inside the open) does not wait. Take it with the GIL held.
class OpenUnderWay {
 public:
  OpenUnderWay();
  ~OpenUnderWay();
  OpenUnderWay(const OpenUnderWay&) = delete;
  OpenUnderWay& operator=(const OpenUnderWay&) = delete;

 private:
  unsigned long thread_;
};

// Held by a thread around a close that takes descriptors out of a link before it closes them
// without the GIL (a serial port's descriptors taken out and closed by us, a socket's close, which
// forgets its number before it closes it): in that window neither the link nor its release in a
// child knows them. A fork waits for it as for an open under way, and a close waits for a fork
// under way, so that a child's copy of a link holds either every descriptor or none. Take it with
// the GIL held.
class CloseUnderWay : public OpenUnderWay {};

// link.close() with a CloseUnderWay held: for a link whose own close lets go of the GIL after it
// has forgotten its descriptor.
void close(PyObject* link);

// How long a fork waits for the opens under way, and an open for a fork under way.
inline constexpr double kForkWait = 5.0;

// The parent's side of a fork, run by the fork module with the GIL held: before it (waits for the
// opens and closes under way in other threads, then holds new ones back), and after it.
void before_fork();
void after_fork_in_parent();

// A layer's own step of the child's side (a table of the parent's that starts empty, say),
// registered at load time: `static const links::ChildStep step(fn);`.
struct ChildStep {
  explicit ChildStep(void (*step)());
};
struct ParentStep { explicit ParentStep(void (*step)()); };  // the same, of the parent's side after it

// The child's side, run once by the fork module: releases every link the parent had (keeping the
// objects alive for the child's life, so that no finaliser closes a number again), then runs the
// layers' steps. Opens held back by the fork go on; the forking thread's own open goes on too.
void after_fork_in_child();

}  // namespace kestrine::links

// The queue of the web pools' connections (the pool class's QueueCls), with the interface the
// HTTP client uses of queue.LifoQueue: QueueCls(maxsize), get(block, timeout) raising queue.Empty,
// put(item, block, timeout) raising queue.Full, qsize(), empty(), full().
//
// LifoQueue guards its list with `with self.not_empty:`, which a signal can cut between taking the
// lock and entering the block: a Ctrl-C there leaves the lock taken, and every later request to
// that master, the pool's close and (from urllib3 1.26.16, whose pools drain their queue at exit)
// the program's exit wait for it for ever. Here the items are guarded by the GIL, so a take or a
// put is one step between two bytecodes; only a wait for an item or for room releases the GIL, on
// a C++ mutex that is never held across a call into Python.
#pragma once

#include "pyrt/pyrt.hpp"

namespace kestrine::poolqueue {

// Makes the queue class (not bound in the module), at import.
void add(pyrt::Module& m);

// The queue class (borrowed; lives as long as the module).
PyObject* queue_class();

// A wait's ticket: what the pool's wait hands the client as its time-out (`seconds`; infinite or
// negative: none), which the client hands on to the queue's get() unchanged. The get that takes an
// item notes it on the ticket in the same step, so the wait knows whether it took a slot whatever
// ends it afterwards (a Ctrl-C in the client's lines after the take).
pyrt::Ref ticket(double seconds);
bool took(PyObject* ticket);

// Puts `item` into `queue` without waiting and without running any Python code: 1 when it went
// in, 0 when the queue is full; 2 when a None went in its place (a queue let go, below: the caller
// closes the connection); -1 for a queue of another class (nothing done).
int put_nowait(PyObject* queue, PyObject* item);

// The queue of a pool that its manager let go: from now on it keeps no connection (put() closes
// one put back, put_nowait() hands it back to be closed), and the connections it holds now leave
// it, each one's slot (a None) staying in its place. Returns those connections, for the caller to
// close; empty for a queue of another class (nothing done). Runs no Python code.
pyrt::Ref let_go(PyObject* queue);

}  // namespace kestrine::poolqueue

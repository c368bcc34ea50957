// Shared steps of the RUZ Ethernet master driver bodies: the base driver and address of a master,
// its connection age kept on the base driver, and the connect telegram sent with or without the
// shared communication lock.
#pragma once

#include "kestrine/framework/master_lock.hpp"
#include "kestrine/ruz/ruz_support.hpp"

namespace kestrine::ruz::ipmaster {

// time.time() of the module global `time` (tests replace the clock).
double now();

// Whether this thread already holds the master's communication lock (the base driver's lock,
// shared by all Ethernet masters): then nothing on its way may take the lock again.
bool comm_lock_held(PyObject* self);

// Sends the connect telegram; true when the master accepted it. With `noLock` the caller holds the
// communication lock, so the exchange and the connection time are written without it.
bool send_connect(PyObject* self, bool noLock);

// Sends the connect telegram again when the connection is 60 s old or older.
void refresh_connection(PyObject* self, bool noLock);

// The text of a master's answer bytes for a log line: dotted upper-case hex (nothing of the
// answer reaches the log unescaped), or the repr of something that is not bytes.
Ref answer_text(PyObject* answer);

}  // namespace kestrine::ruz::ipmaster

// Shared by the RUZ USB master driver's bodies: request text to bytes and the send/receive trace.
#pragma once

#include "kestrine/usb/serial_port.hpp"

namespace kestrine::ruzusb {

// A request as bytes: bytes as they are, hex text converted (ValueError of bytes.fromhex for text
// that is not hex), other bytes-like objects copied.
pyrt::Ref request_bytes(PyObject* data);

// The host logger's send/receive trace ("RUZ-USB %s: send %s" ...), with the master's address.
void trace(PyObject* self, const char* fmt, PyObject* what);

// The stream stop telegram has gone out: the final read of the stream waits for its confirmation
// for a bounded time, and ends without it after that.
void stop_sent(PyObject* self);

// A port mode that `master` cannot set, refused (NotSupportedError) before a device's reconnect
// releases the port: the refusal setPortConfig of this driver makes before it writes. Nothing for
// a master whose setPortConfig is another's (ifm, a host's own).
void refuse_mode_before_release(PyObject* master, PyObject* pinCQ);

}  // namespace kestrine::ruzusb

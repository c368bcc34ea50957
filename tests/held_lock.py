"""A host call on the main thread that waits for a lock another thread holds, and a Ctrl-C whose
handler runs on a third thread's behalf: nothing interrupts the wait itself, so the call must look
for the signal while it waits."""

import signal
import threading
import time

import pytest


def ctrl_c_while_held(lock, call):
    """Runs `call()` while another thread holds `lock`; SIGINT is sent to a third thread 0.2 s in.
    `call` must raise KeyboardInterrupt: returns the seconds from the signal to that."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    held, done = threading.Event(), threading.Event()

    def hold():
        with lock:
            held.set()
            done.wait(5)
    sent = []

    def interrupt():
        time.sleep(0.2)
        sent.append(time.monotonic())
        signal.pthread_kill(threading.get_ident(), signal.SIGINT)
    holder = threading.Thread(target=hold)
    holder.start()
    assert held.wait(5)
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        t = threading.Thread(target=interrupt)
        t.start()
        with pytest.raises(KeyboardInterrupt):
            call()
        ended = time.monotonic()
        t.join()
    finally:
        signal.signal(signal.SIGINT, old)
        done.set()
        holder.join()
    return ended - sent[0]

"""The control socket of a simulator (one command a line, answered as on its standard input) and
the command line that talks to it."""

import os
import signal
import socket
import sys
import threading


def serve(path, command, stopped):
    """Takes commands on the Unix socket at path, each answered by command(line); returns the
    listening socket (closing it ends the loop). stopped() is asked between connections."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(4)

    def loop():
        while not stopped():
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            # A file each way: a write through a shared text file drops what it had read ahead,
            # and with it the lines a client sent before reading the answers.
            with conn, conn.makefile("r") as rf, conn.makefile("w") as wf:
                for line in rf:
                    try:
                        answer = command(line)
                    except Exception as e:  # a bad command must not end the control socket
                        answer = f"error {type(e).__name__}: {e}"
                    try:
                        wf.write(answer + "\n")
                        wf.flush()
                    except OSError:
                        break

    threading.Thread(target=loop, daemon=True).start()
    return srv


def client(argv, default_state, doc, what, lists=None):
    """The command line: [--state DIR] COMMAND...; prints the answer, 1 for an "error" answer.
    lists maps the first words of a command whose "ok" answer is a list to the separator of its
    items: those items print one a line, without the "ok" (a pipe, grep or tail, gets one item a
    line)."""
    state = default_state
    if len(argv) >= 2 and argv[0] == "--state":
        state, argv = argv[1], argv[2:]
    if not argv or argv[0] in ("-h", "--help"):
        print(doc.strip())
        return 0 if argv else 2
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(os.path.join(state, "control.sock"))
    except OSError as e:
        print(f"error {what} is not running in {state}: {e}")
        return 1
    with s, s.makefile("rw") as f:
        f.write(" ".join(argv) + "\n")
        f.flush()
        answer = f.readline().strip()
    sep = next((v for k, v in (lists or {}).items() if tuple(argv[:len(k)]) == k), None)
    if sep is not None and (answer == "ok" or answer.startswith("ok ")):
        for item in answer[3:].split(sep):
            if item.strip():
                print(item.strip())
        return 0
    print(answer)
    return 1 if answer.startswith("error") else 0



def run(serve, command):
    """Runs a started simulator: with serve until SIGTERM or SIGINT (commands only on the control
    socket), else taking commands on standard input until "quit" or its end."""
    if serve:
        done = threading.Event()
        for sig in (signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, lambda *_: done.set())
        while not done.wait(1):
            pass
        return
    for line in sys.stdin:
        if line.strip() == "quit":
            break
        print(command(line), flush=True)

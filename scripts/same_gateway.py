#!/usr/bin/env python3
"""Whether the gateway of a PC root already runs from another root: scripts/run.sh asks it before
it claims the root.

  same_gateway.py ROOT [--ncp-state DIR] [--ble-state DIR]

A copy of a root (cp -a) holds the same factory identity (appconfigs/gw_identity.json): run beside
the original it is the same gateway to the cloud (its device id, its session), and with the same
simulator states it would drive the same simulated NCPs. The runs of other roots are found by
their processes: a run.sh holding its root's run.sh.pid open (descriptor 9), a master with its
PANEL_ROOT, a simulator serving a state folder (--state) on a root's line (--link). The states
given are those this run would start simulators on.

Prints one line naming the other root and its pid and exits 1 when one of them is this gateway's;
exits 0 (nothing printed) otherwise. Only the uuid of an identity file is read, never its keys.
"""
import json
import os
import sys

# The simulators run.sh starts, by program, with the line each links under the root.
SIMS = {"ncp_sim.py": ("the simulated NCP", "dev/ttyS1"), "ble_ncp_sim.py": ("the simulated Bluetooth NCP", "dev/ttyS2")}


def real(path, base="/"):
    return os.path.realpath(os.path.join(base, path))


def read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return ""


def uuid_of(root):
    try:
        with open(os.path.join(root, "appconfigs", "gw_identity.json")) as f:
            u = json.load(f).get("uuid")
    except (OSError, ValueError, AttributeError):
        return None
    return u if isinstance(u, str) and u else None


def option(args, name):
    """The value of --name V or --name=V among the arguments, or None."""
    for i, a in enumerate(args):
        if a == name and i + 1 < len(args):
            return args[i + 1]
        if a.startswith(name + "="):
            return a[len(name) + 1:]
    return None


def processes():
    """(pid, kind, root or None, state or None) of every run, master and simulator this user can
    see; kind is "run.sh", "master" or a key of SIMS."""
    out = []
    me = os.getpid()
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == me:
            continue
        p = "/proc/" + name
        try:
            with open(p + "/cmdline", "rb") as f:
                args = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
            with open(p + "/comm") as f:
                comm = f.read().strip()
            cwd = os.readlink(p + "/cwd")
        except OSError:
            continue
        if comm == "master":
            try:
                with open(p + "/environ", "rb") as f:
                    env = f.read().split(b"\0")
            except OSError:
                continue
            root = next((e[len(b"PANEL_ROOT="):].decode(errors="replace") for e in env if e.startswith(b"PANEL_ROOT=")),
                        None)
            if root:
                out.append((int(name), "master", real(root, cwd), None))
            continue
        if any(os.path.basename(a) == "run.sh" for a in args[:3]):
            try:
                held = os.readlink(p + "/fd/9")
            except OSError:
                continue
            if os.path.basename(held) == "run.sh.pid":
                out.append((int(name), "run.sh", os.path.dirname(held), None))
            continue
        sim = next((os.path.basename(a) for a in args[:3] if os.path.basename(a) in SIMS), None)
        if sim and "--serve" in args:
            state, link = option(args, "--state"), option(args, "--link")
            if state:
                root = None
                if link:
                    link = os.path.normpath(os.path.join(cwd, link))
                    line = SIMS[sim][1]
                    if link.endswith("/" + line):
                        root = real(link[:-len(line) - 1])
                out.append((int(name), sim, root, real(state, cwd)))
    return out


def conflict(root, ncp_state=None, ble_state=None):
    """The line naming the other root whose gateway this root's is, or None."""
    root = real(root)
    runs = processes()
    # The pid to name for a root: its run.sh (the one its run.sh.pid names, not a subshell of it),
    # else its master.
    run_of = {}
    for pid, kind, r, _ in sorted(runs, key=lambda x: (x[1] != "run.sh", x[0])):
        if r and kind in ("run.sh", "master"):
            run_of.setdefault(r, (kind, pid))
            if kind == "run.sh" and str(pid) == read(os.path.join(r, "run.sh.pid")):
                run_of[r] = (kind, pid)
    uuid = uuid_of(root)
    if uuid:
        for other, (kind, pid) in sorted(run_of.items()):
            if other != root and uuid_of(other) == uuid:
                return ("the gateway of the root %s (uuid %s) already runs from the root %s (%s pid %d): a copy "
                        "of a running root is the same gateway (its device id, cloud session and simulators); stop "
                        "that run first, or give this run a fresh root of its own (PANEL_ROOT=an empty folder)"
                        % (root, uuid, other, kind, pid))
    wanted = {"ncp_sim.py": ncp_state and real(ncp_state), "ble_ncp_sim.py": ble_state and real(ble_state)}
    for pid, kind, r, state in runs:
        if kind in SIMS and wanted[kind] and state == wanted[kind] and r != root:
            what = SIMS[kind][0]
            by = ("the root %s (%s pid %d)" % ((r,) + run_of[r]) if r in run_of else
                  "the root %s (its simulator pid %d)" % (r, pid) if r else "another run (its simulator pid %d)" % pid)
            return ("the state %s of %s already serves %s: give this run states of its own (PANEL_NCP_STATE=DIR, "
                    "PANEL_BLE_NCP_STATE=DIR), or leave the simulators out (--no-ncp-sim, --no-ble-ncp-sim)"
                    % (state, what, by))
    return None


def main(argv):
    if not argv or argv[0].startswith("-"):
        print("usage: same_gateway.py ROOT [--ncp-state DIR] [--ble-state DIR]", file=sys.stderr)
        return 2
    line = conflict(argv[0], option(argv[1:], "--ncp-state"), option(argv[1:], "--ble-state"))
    if line:
        print(line)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Records which of the program's functions a start and an idle engine run,
for the linker to lay them out together (src/link_order.txt).

An idle engine keeps mapped every 64 KB stretch of its code that it touched
once: the kernel maps the pages around a fault, not the faulting page alone.
Spread over the whole program, a few hundred small functions touched during
the start keep nearly all of it resident; laid out side by side they keep a
few stretches. The list is the start and idle of `engine_figures`: the
engine is started as there, asked for /api/state, left idle, then told to
quit.

    tools/link_order/record.py build/src/nerio src/link_order.txt

Runs the engine under valgrind's callgrind (Debian package valgrind, which
the build itself does not need: install it to record the list). The
program recorded must be built with the product's flags; the order itself
does not change which functions exist, so an ordered build serves as well.
A function missing from the list only lands outside the stretch; names that
no longer exist are ignored by the linker.
"""
import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import time

IDLE_SECONDS = 15


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    exe, out = os.path.abspath(sys.argv[1]), sys.argv[2]
    valgrind = shutil.which("valgrind")
    if not valgrind:
        sys.exit("valgrind is not installed (Debian package valgrind)")
    names = set()
    with tempfile.TemporaryDirectory() as home:
        # An empty PATH folder, as engine_figures gives it: no browser opens.
        os.mkdir(os.path.join(home, "bin"))
        # A first start in an empty folder, as the figures' engines start,
        # and a second one in the folder the first left, as a user's does.
        for run in range(2):
            names |= record_run(valgrind, exe, home, os.path.join(home, f"callgrind.{run}"))
    with open(out, "w") as f:
        f.write("# Functions run by a start and an idle engine, written by tools/link_order/record.py.\n")
        f.write("".join(n + "\n" for n in sorted(names)))
    print(f"{len(names)} functions", file=sys.stderr)


def record_run(valgrind, exe, home, profile):
    """One start, two requests, the idle time and the quit under callgrind;
    the names of the program's functions that ran."""
    env = dict(os.environ, LOCALAPPDATA=home, PATH=os.path.join(home, "bin"))
    port_file = os.path.join(home, "Nerio", "port")
    # A port file left by the run before would name a port nobody serves.
    if os.path.exists(port_file):
        os.remove(port_file)
    proc = subprocess.Popen(
        [valgrind, "--tool=callgrind", "--callgrind-out-file=" + profile, "--dump-line=no",
         "--compress-strings=no", "--compress-pos=no", "--demangle=no", exe, "--engine"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 120
    while True:
        if time.monotonic() > deadline:
            proc.kill()
            sys.exit("the engine did not answer within 120 s")
        try:
            port = open(port_file).read().strip()
            if port:
                # Two requests on one connection, as a page polls it.
                conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=5)
                for _ in range(2):
                    conn.request("GET", "/api/state")
                    conn.getresponse().read()
                conn.close()
                break
        except OSError:
            pass
        time.sleep(0.2)
    time.sleep(IDLE_SECONDS)
    open(os.path.join(home, "Nerio", "quit"), "w").close()
    proc.wait(timeout=120)
    names, obj = set(), None
    with open(profile, errors="replace") as f:
        for line in f:
            if line.startswith("ob="):
                obj = line[3:].strip()
            elif line.startswith("fn=") and obj == exe:
                name = line[3:].strip().split("'")[0]  # "'2" marks a recursion level
                if not name.startswith(("0x", "(")):
                    names.add(name)
    return names


if __name__ == "__main__":
    main()

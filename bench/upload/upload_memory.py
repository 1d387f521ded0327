#!/usr/bin/env python3
"""Service memory and time for streamed uploads.

Starts the service with no phones (adb pointed at nothing), POSTs files of
several sizes to /api/bulk/push-file with curl, as a browser form would, and
prints per size: the transfer time and rate (receipt to disk plus the copy
of the file part) and the service's resident memory before the upload and
its peak during it (/proc/<pid>/status VmRSS and VmHWM, the peak reset just
before). Prints figures; asserts nothing. Run it in a network namespace of
its own if other services use the ports.

    upload_memory.py --tessaro build/release/tessaro [--sizes 64,300,1024]
"""
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def write_file(path, mib):
    block = bytes((i * 31) % 253 for i in range(1 << 20))
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tessaro", required=True)
    ap.add_argument("--sizes", default="64,300,1024", help="MiB, comma-separated")
    args = ap.parse_args()

    home = tempfile.mkdtemp(prefix="tessaro-upload-bench-")
    port = free_port()
    env = dict(os.environ, HOME=home, TESSARO_BROWSER="none", TESSARO_PORT=str(port),
               TESSARO_ADB_PATH=os.path.join(home, "no-adb"), DISPLAY="", WAYLAND_DISPLAY="")
    service = subprocess.Popen([args.tessaro], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = None
    try:
        # The service takes the first free port from TESSARO_PORT on.
        deadline = time.time() + 30
        while time.time() < deadline and base is None:
            for p in range(port, port + 5):
                try:
                    urllib.request.urlopen(f"http://127.0.0.1:{p}/api/version", timeout=0.5)
                    base = f"http://127.0.0.1:{p}"
                    break
                except OSError:
                    pass
            time.sleep(0.2)
        if base is None:
            sys.exit("the service did not answer")
        pid = service.pid
        print(f"{'MiB':>6} {'s':>7} {'MiB/s':>7} {'RSS before KiB':>15} {'peak KiB':>9} {'peak - before':>14}")
        for mib in (int(s) for s in args.sizes.split(",")):
            path = os.path.join(home, f"upload-{mib}.bin")
            write_file(path, mib)
            before = status_kib(pid, "VmRSS")
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")  # resets VmHWM to the current resident size
            start = time.monotonic()
            out = subprocess.run(["curl", "-sS", "-F", f"file=@{path}", f"{base}/api/bulk/push-file?remote_path=/sdcard/"],
                                 capture_output=True, text=True)
            took = time.monotonic() - start
            peak = status_kib(pid, "VmHWM")
            answer = json.loads(out.stdout or "{}")
            os.remove(path)
            print(f"{mib:>6} {took:>7.2f} {mib / took:>7.0f} {before:>15} {peak:>9} {peak - before:>14}"
                  + ("" if "total" in answer else f"  (answer: {out.stdout.strip() or out.stderr.strip()})"))
    finally:
        service.send_signal(signal.SIGTERM)
        try:
            service.wait(timeout=20)
        except subprocess.TimeoutExpired:
            service.kill()


if __name__ == "__main__":
    main()

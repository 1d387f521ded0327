#!/usr/bin/env python3
"""A phone's local socket behind another PC's adb server, two ways:
  transport: connect to the server, "host:transport:SERIAL", then
             "localabstract:NAME" on the same connection (what the service does);
  forward:   "adb -H HOST -P PORT -s SERIAL forward tcp:P localabstract:NAME"
             once, then a TCP connection to HOST:P per socket (the forward
             listens on every interface of a server started with -a).
Prints the time to the first answer bytes of a small HTTP request to the
phone's DevTools socket (the simulated phones offer chrome_devtools_remote),
p50/p99 over N sockets each, and what making the forward costs.

  socket_paths.py --server 10.26.2.2:5037 --serial emulator-5554 [--count 200]
"""
import argparse
import socket
import statistics
import subprocess
import time

REQUEST = b"GET /json HTTP/1.1\r\nHost: localhost\r\n\r\n"


def adb_request(sock, text):
    data = text.encode()
    sock.sendall(b"%04x" % len(data) + data)
    status = sock.recv(4)
    if status != b"OKAY":
        raise RuntimeError(f"{text}: {status!r} {sock.recv(256)!r}")


def first_answer(sock):
    sock.sendall(REQUEST)
    data = sock.recv(64)
    if not data:
        raise RuntimeError("no answer")


def through_transport(host, port, serial, name):
    start = time.perf_counter()
    with socket.create_connection((host, port), timeout=5) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        adb_request(sock, f"host:transport:{serial}")
        adb_request(sock, f"localabstract:{name}")
        first_answer(sock)
    return (time.perf_counter() - start) * 1000


def through_forward(host, forward_port):
    start = time.perf_counter()
    with socket.create_connection((host, forward_port), timeout=5) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        first_answer(sock)
    return (time.perf_counter() - start) * 1000


def line(label, values):
    values = sorted(values)
    p99 = values[min(len(values) - 1, int(0.99 * len(values)))]
    print(f"{label:<44} p50 {statistics.median(values):6.2f} ms  p99 {p99:6.2f} ms  (n={len(values)})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--serial", required=True)
    parser.add_argument("--name", default="chrome_devtools_remote")
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--forward-port", type=int, default=27999)
    args = parser.parse_args()
    host, port = args.server.rsplit(":", 1)
    port = int(port)
    adb = ["adb", "-H", host, "-P", str(port), "-s", args.serial]

    line("transport (host:transport + localabstract)",
         [through_transport(host, port, args.serial, args.name) for _ in range(args.count)])

    made = []
    for _ in range(10):
        start = time.perf_counter()
        subprocess.run(adb + ["forward", f"tcp:{args.forward_port}", f"localabstract:{args.name}"], check=True,
                       capture_output=True)
        made.append((time.perf_counter() - start) * 1000)
        subprocess.run(adb + ["forward", "--remove", f"tcp:{args.forward_port}"], check=True, capture_output=True)
    line("making the forward (adb -H forward, a child)", made)
    subprocess.run(adb + ["forward", f"tcp:{args.forward_port}", f"localabstract:{args.name}"], check=True,
                   capture_output=True)
    try:
        line("forward (connect to HOST:P)", [through_forward(host, args.forward_port) for _ in range(args.count)])
    finally:
        subprocess.run(adb + ["forward", "--remove", f"tcp:{args.forward_port}"], capture_output=True)


if __name__ == "__main__":
    main()

#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, so
# that its adb server on 5037, its simulated farm and the service's ports are
# its alone and tests that start them can run side by side. Needs the right
# to make namespaces (root); CMake checks it once (tests/FarmTests.cmake).
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' own-network "$@"

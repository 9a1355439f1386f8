#!/bin/sh
# Runs a test program in a private network namespace of its own: only the
# loopback interface, up, with a default route over it, so that a limited
# broadcast (255.255.255.255) loops back to sockets of the same namespace and
# fixed ports (discovery's 6746) cannot meet anything of the machine.
#
#   scripts/run_in_netns.sh PROGRAM [ARGS...]
#
# The program learns that it runs in such a namespace from SVAPI_PRIVATE_NETNS=1.
# Where no namespace can be made (no privilege, no unshare or ip), the program
# runs as it is without that variable, and the tests that need the namespace
# skip; they never broadcast from the machine's own namespace.
if command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
  unshare -n true 2>/dev/null; then
  exec unshare -n sh -c '
    unset SVAPI_PRIVATE_NETNS
    if ip link set lo up && ip route add default dev lo src 127.0.0.1; then
      SVAPI_PRIVATE_NETNS=1
      export SVAPI_PRIVATE_NETNS
    fi
    exec "$@"' sh "$@"
fi
unset SVAPI_PRIVATE_NETNS
exec "$@"

#!/bin/sh
# Runs a command beside a virtual X server of its own and ends the server with it; DISPLAY and
# XAUTHORITY name that server for the command, whose exit status is this script's.
#
#   with_xvfb.sh [-s "server arguments"] command [arguments...]
#
# Why not xvfb-run -a: it looks for a free display number first and starts the server after, so runs
# that start at once pick the same number, and after ten lost races it runs the command with no server
# at all (seen on a many-core machine running every window test at once). Here each try takes a number
# at random from a wide range, the server's own lock decides who has it, and a lost try takes another.
set -u

server_args=""
if [ "${1:-}" = "-s" ]; then
    [ $# -ge 2 ] || { echo "with_xvfb.sh: -s needs the server's arguments" >&2; exit 2; }
    server_args=$2
    shift 2
fi
[ $# -gt 0 ] || { echo "usage: with_xvfb.sh [-s \"server arguments\"] command [arguments...]" >&2; exit 2; }
for tool in Xvfb xauth mcookie; do
    command -v "$tool" >/dev/null 2>&1 || { echo "with_xvfb.sh: $tool is not installed" >&2; exit 2; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/with-xvfb.XXXXXX") || exit 2
server=""
finish() {
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null
        wait "$server" 2>/dev/null
    fi
    rm -rf "$dir"
}
trap finish EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

auth="$dir/Xauthority"
cookie=$(mcookie)
display=""
tries=0
while [ -z "$display" ] && [ "$tries" -lt 50 ]; do
    tries=$((tries + 1))
    # 1000-30999: clear of the numbers desktops and xvfb-run use, inside what a TCP port could carry.
    n=$(( $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 30000 + 1000 ))
    rm -f "$dir/ready"
    : > "$auth"
    : > "$dir/server.log"
    xauth -q -f "$auth" add ":$n" . "$cookie" 2>>"$dir/server.log" || { cat "$dir/server.log" >&2; exit 2; }
    mkfifo "$dir/ready" || exit 2
    # The server writes its number to the pipe once it takes connections; one that cannot have the
    # number (its lock or socket is another server's) ends at once, and the read sees the pipe close.
    # shellcheck disable=SC2086
    Xvfb ":$n" -nolisten tcp -auth "$auth" -displayfd 3 $server_args 3>"$dir/ready" 2>>"$dir/server.log" &
    server=$!
    read -r got < "$dir/ready" || got=""
    if [ "$got" = "$n" ]; then
        display=":$n"
    else
        wait "$server" 2>/dev/null
        server=""
    fi
done
if [ -z "$display" ]; then
    echo "with_xvfb.sh: no X server started in $tries tries; the last one said:" >&2
    head -n 20 "$dir/server.log" >&2
    exit 2
fi

status=0
DISPLAY=$display XAUTHORITY=$auth "$@" || status=$?
exit "$status"

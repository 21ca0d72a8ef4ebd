#!/bin/sh
# Runs a command on the current X display (the virtual one with_xvfb.sh started) under the openbox window
# manager: starts it, waits until it has taken the display, runs the command, stops it.
openbox --sm-disable >/dev/null 2>&1 &
ob=$!
i=0
while ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
    i=$((i + 1))
    if [ $i -gt 200 ]; then
        echo "with_openbox.sh: openbox did not take the display" >&2
        kill $ob 2>/dev/null
        exit 1
    fi
    sleep 0.05
done
"$@"
rc=$?
kill $ob 2>/dev/null
wait $ob 2>/dev/null
exit $rc

#!/bin/sh
# Probe game: sample game of the launcher's development fixtures that reports how it was
# started into probe-report.txt in its working folder, then stays alive for the seconds
# named in probe-seconds (3 when that file is missing) and exits.
stdin=$(readlink /proc/$$/fd/0)
stdout=$(readlink /proc/$$/fd/1)
stderr=$(readlink /proc/$$/fd/2)
if IFS= read -r line; then stdin_read=data; else stdin_read=eof; fi
exec > probe-report.txt.part
echo "launcher=${ZORVANE_LAUNCHER-unset}"
echo "game=${ZORVANE_GAME-unset}"
echo "path=${PATH-unset}"
echo "args=$#"
echo "cwd=$(pwd)"
echo "pid=$$"
echo "pgid=$(cut -d ' ' -f 5 /proc/$$/stat)"
echo "stdin=$stdin"
echo "stdout=$stdout"
echo "stderr=$stderr"
echo "stdin_read=$stdin_read"
# The descriptors a program started by the game holds: its own listing's is one of them.
echo "fds=$(ls /proc/self/fd | sort -n | tr '\n' ' ')"
grep -E '^Sig(Blk|Ign):' /proc/self/status | tr -d ' \t' | sed 's/:/=/'
exec > /dev/null
mv probe-report.txt.part probe-report.txt
seconds=$(cat probe-seconds 2>/dev/null || echo 3)
sleep "$seconds"

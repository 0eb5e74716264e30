#!/bin/sh
# Sample script game: sample game of the launcher's development fixtures.
# It prints a line, stays alive for a few seconds so that a play session can be
# measured, and exits.
echo "Sample script game started for ${ZORVANE_GAME:-an unknown game}"
sleep 3
echo "Sample script game finished"

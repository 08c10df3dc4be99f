#!/bin/sh
# The player pressed under address-space limits from far too little to
# plenty: every press either sounds or gives a Portuguese reason, and the
# process never dies of a signal (FluidSynth leaves some of its allocations
# unchecked, so without the player's own checks it crashed here).
# Usage: scarce_memory.sh <playback_press_probe>
probe=$1
failed=0
for megabytes in 40 60 80 100 120 140 150 160 170 180 200 220 240 260 280 300 350 400 450 500 550 600 650 700; do
    out=$(timeout 60 prlimit --as=$((megabytes * 1000000)) "$probe" 2>&1)
    status=$?
    case $status in
    0) verdict="plays" ;;
    2) verdict="says why" ;;
    *) verdict="FAILED (exit status $status)" ;;
    esac
    # A refused press must name the file and say why, in Portuguese.
    if [ "$status" = 2 ] && ! printf '%s\n' "$out" | grep -Eq 'box: Não foi possível (abrir|tocar) ".*\.mid": '; then
        verdict="FAILED (no Portuguese reason)"
    fi
    echo "$megabytes MB: $verdict"
    case $verdict in
    FAILED*)
        failed=1
        printf '%s\n' "$out" | tail -5
        ;;
    esac
done
exit $failed

#!/bin/sh
# The player pressed under address-space limits from far too little to
# plenty, on the offline output and on the device path: every press either
# sounds or gives a Portuguese reason, and the process never dies of a
# signal or an uncaught exception (FluidSynth leaves some of its allocations
# unchecked, so without the player's own checks it crashed here). The sweep
# is fine-grained because a crash can hide in a band a few MB wide. The
# device path is tried against a private PulseAudio server with a null sink:
# its connection maps a memory pool of its own, and where that fails for
# want of room the press goes on to FluidSynth's ALSA and JACK drivers.
# Usage: scarce_memory.sh <playback_press_probe>
probe=$1
failed=0

folder=$(mktemp -d "${TMPDIR:-/tmp}/ondrapel-scarce-XXXXXX") || exit 1
server=
stop() {
    [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    rm -rf "$folder"
}
trap stop EXIT
trap 'exit 1' INT TERM
mkdir -p "$folder/config"
env -u PULSE_SERVER HOME="$folder" XDG_RUNTIME_DIR="$folder" PULSE_RUNTIME_PATH="$folder" \
    XDG_CONFIG_HOME="$folder/config" \
    pulseaudio --daemonize=no -n --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --system=no --log-target=stderr --load="module-null-sink sink_name=ondrapel_null" \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$folder/native" \
    >"$folder/pulseaudio.log" 2>&1 &
server=$!
tries=0
until pactl --server="unix:$folder/native" info >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ] || ! kill -0 "$server" 2>/dev/null; then
        echo "the private PulseAudio server did not start:" >&2
        tail -5 "$folder/pulseaudio.log" >&2
        exit 1
    fi
    sleep 0.1
done
limits="40 60 80 100 120 140 $(seq 150 5 700)"
for mode in offline device; do
    plays=0
    says=0
    for megabytes in $limits; do
        if [ "$mode" = device ]; then
            out=$(PULSE_SERVER="unix:$folder/native" \
                timeout 60 prlimit --as=$((megabytes * 1000000)) "$probe" --device 2>&1)
        else
            out=$(timeout 60 prlimit --as=$((megabytes * 1000000)) "$probe" 2>&1)
        fi
        status=$?
        case $status in
        0) verdict="plays" plays=$((plays + 1)) ;;
        2) verdict="says why" says=$((says + 1)) ;;
        *) verdict="FAILED (exit status $status)" ;;
        esac
        # A refused press must name the file and say why, in Portuguese.
        if [ "$status" = 2 ] && ! printf '%s\n' "$out" | grep -Eq 'box: Não foi possível (abrir|tocar) ".*\.mid[^"]*": '; then
            verdict="FAILED (no Portuguese reason)"
        fi
        case $verdict in
        FAILED*)
            echo "$mode, $megabytes MB: $verdict"
            failed=1
            printf '%s\n' "$out" | tail -5
            ;;
        esac
    done
    echo "$mode: $plays limits played, $says said why, of $(echo $limits | wc -w)"
done
exit $failed

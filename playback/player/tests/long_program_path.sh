#!/bin/sh
# A program whose own path is longer than the kernel will tell (over 4096
# bytes) must not look for its notes in the working folder: started from a
# folder that holds a 10.mid of its own, its press is refused with a reason.
# Usage: long_program_path.sh <playback_press_probe>
probe=$(readlink -f "$1")
top=$(mktemp -d "${TMPDIR:-/tmp}/ondrapel-long-XXXXXX") || exit 1
trap 'rm -rf "$top"' EXIT
name=$(printf '%0250d' 0)
cd "$top" || exit 1
# The working folder, about 2,300 bytes down, with the decoy note in it.
for i in 1 2 3 4 5 6 7 8 9; do
    mkdir "$name$i" && cd "$name$i" || exit 1
done
cp "$(dirname "$probe")/10.mid" . || exit 1
# The program another 2,000 bytes further down: the whole path is over
# 4,096 bytes, while the relative one it is started by is not.
below=.
for i in 1 2 3 4 5 6 7 8; do
    below="$below/$name$i"
done
mkdir -p "$below" && cp "$probe" "$below/probe" || exit 1
out=$("$below/probe" "" "" 10.mid 2>&1)
status=$?
printf '%s\n' "$out"
if [ "$status" != 2 ]; then
    echo "FAILED: the press was not refused (exit status $status)"
    exit 1
fi
if ! printf '%s\n' "$out" | grep -q 'box: Não foi possível abrir "[^"]*10\.mid[^"]*": a pasta do programa não pôde ser encontrada'; then
    echo "FAILED: the refusal does not say the program's folder was not found"
    exit 1
fi

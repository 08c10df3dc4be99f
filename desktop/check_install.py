#!/usr/bin/env python3
"""Checks of the installed program's layout, its menu entry and its icon.

    check_install.py validate-entry ENTRY.desktop
    check_install.py check-icon ICON.png
    check_install.py install CMAKE BUILD_DIR SCRATCH   # cmake --install, then check
    check_install.py deb CPACK BUILD_DIR SCRATCH       # build the .deb, unpack, check

Every failure is listed with what was expected; the exit status is 1 when
any check fails.
"""
import os
import shutil
import struct
import subprocess
import sys
import zlib
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
ENTRY = SOURCE / "desktop" / "ondrapel.desktop"
ICON = SOURCE / "app" / "icons" / "ondrapel.png"
PROGRAM_DIR = "lib/ondrapel"
NOTE_COUNT = 36

# Keys the menu entry must carry, with the exact value or the items a list
# value must contain.
ENTRY_KEYS = [
    ("Type", "Application", None),
    ("Name", "Ondrapel", None),
    ("Exec", "ondrapel", None),
    ("Icon", "ondrapel", None),
    ("Terminal", "false", None),
    ("Categories", None, ["Education", "Music"]),
    ("Comment", None, []),
]

# What the package must declare it needs at run time: each entry is one
# Depends item (alternatives separated by |), compared without versions.
DEB_DEPENDS = [
    "libqt6widgets6",
    "libqt6gui6",
    "libqt6core6",
    "qt6-qpa-plugins",
    "libfluidsynth3",
    "timgm6mb-soundfont | fluid-soundfont-gm",
]

failures = []


def fail(message):
    failures.append(message)


def run(argv, timeout=90, **kwargs):
    try:
        return subprocess.run(argv, capture_output=True, text=True,
                              timeout=timeout, **kwargs)
    except FileNotFoundError:
        sys.exit(f"required tool not found: {argv[0]} (install the packages in packages.txt)")
    except subprocess.TimeoutExpired:
        sys.exit(f"timed out after {timeout} s: {' '.join(map(str, argv))}")


def must_run(argv, **kwargs):
    result = run(argv, **kwargs)
    if result.returncode != 0:
        sys.exit(f"failed ({result.returncode}): {' '.join(map(str, argv))}\n"
                 f"{result.stdout}{result.stderr}")
    return result


def entry_values(path):
    values = {}
    group = None
    for line in Path(path).read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if line.startswith("["):
            group = line
        elif "=" in line and group == "[Desktop Entry]":
            key, value = line.split("=", 1)
            values[key.strip()] = value.strip()
    return values


def validate_entry(path):
    # Hints and warnings are failures too: the entry is ours and short.
    result = run(["desktop-file-validate", str(path)])
    output = (result.stdout + result.stderr).strip()
    if result.returncode != 0 or output:
        fail(f"desktop-file-validate {path}: exit {result.returncode}\n{output}")
    values = entry_values(path)
    for key, exact, items in ENTRY_KEYS:
        value = values.get(key)
        if value is None or not value:
            fail(f"{path}: {key} is missing or empty")
        elif exact is not None and value != exact:
            fail(f"{path}: {key}={value}, expected {exact}")
        elif items:
            listed = [v for v in value.split(";") if v]
            for item in items:
                if item not in listed:
                    fail(f"{path}: {key} lacks {item}")


def png_chunks(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos = 8
    while pos < len(data):
        length, = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        yield kind, data[pos + 8:pos + 8 + length]
        pos += 12 + length


def check_icon(path):
    # The window and task-bar icon: one 32x32 image in at most 16 colours.
    try:
        chunks = list(png_chunks(Path(path).read_bytes()))
    except (OSError, ValueError, struct.error) as error:
        fail(f"{path}: {error}")
        return
    header = dict((k, v) for k, v in chunks if k in (b"IHDR", b"PLTE"))
    width, height, depth, colour_type, _, _, interlace = struct.unpack(
        ">IIBBBBB", header[b"IHDR"])
    if (width, height) != (32, 32):
        fail(f"{path}: {width}x{height}, expected 32x32")
    if colour_type != 3 or b"PLTE" not in header:
        fail(f"{path}: colour type {colour_type}, expected an indexed (palette) image")
        return
    colours = len(header[b"PLTE"]) // 3
    if colours > 16:
        fail(f"{path}: {colours} palette entries, expected at most 16")
    if depth != 8 or interlace != 0:
        return  # the pixel check below reads plain 8-bit rows only
    raw = zlib.decompress(b"".join(v for k, v in chunks if k == b"IDAT"))
    stride = width + 1
    used = {raw[row * stride + 1 + x] for row in range(height) for x in range(width)}
    if max(used) >= colours:
        fail(f"{path}: pixels use index {max(used)} outside the {colours}-colour palette")
    if len(used) < 4:
        fail(f"{path}: only {len(used)} colours used; is it still a placeholder?")


def check_tree(prefix):
    prefix = Path(prefix)
    program_dir = prefix / PROGRAM_DIR
    program = program_dir / "Ondrapel"
    notes = [f"{n}.mid" for n in range(NOTE_COUNT)]

    if not program.is_file() or not os.access(program, os.X_OK):
        fail(f"{program}: missing or not executable")
    elif program.read_bytes()[:4] != b"\x7fELF":
        fail(f"{program}: not an ELF executable")
    for name in notes:
        note = program_dir / name
        if not note.is_file() or note.read_bytes()[:4] != b"MThd":
            fail(f"{note}: missing or not a MIDI file")
    if program_dir.is_dir():
        extra = sorted(set(os.listdir(program_dir)) - set(notes) - {"Ondrapel"})
        if extra:
            fail(f"{program_dir}: unexpected files {extra}")

    link = prefix / "bin" / "ondrapel"
    if not link.is_symlink():
        fail(f"{link}: missing or not a symbolic link")
    else:
        target = os.readlink(link)
        if os.path.isabs(target):
            fail(f"{link} -> {target}: expected a relative link")
        elif (link.parent / target).resolve() != program.resolve():
            fail(f"{link} -> {target}: does not lead to {program}")

    copies = [
        (prefix / "share/applications/ondrapel.desktop", ENTRY),
        (prefix / "share/icons/hicolor/32x32/apps/ondrapel.png", ICON),
        (prefix / "share/doc/ondrapel/copyright", SOURCE / "LICENSE"),
        (prefix / "share/doc/ondrapel/README.md", SOURCE / "README.md"),
    ]
    for installed, source in copies:
        if not installed.is_file():
            fail(f"{installed}: missing")
        elif installed.read_bytes() != source.read_bytes():
            fail(f"{installed}: differs from {source}")
    if (prefix / "share/applications/ondrapel.desktop").is_file():
        validate_entry(prefix / "share/applications/ondrapel.desktop")


def fresh(directory):
    directory = Path(directory)
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    return directory


def check_install(cmake, build, scratch):
    prefix = fresh(scratch) / "prefix"
    must_run([cmake, "--install", build, "--prefix", prefix])
    check_tree(prefix)


def depends_items(field):
    items = []
    for item in field.split(","):
        names = [alt.strip().split(" ")[0] for alt in item.split("|")]
        items.append(" | ".join(names))
    return items


def check_deb(cpack, build, scratch):
    scratch = fresh(scratch)
    must_run([cpack, "-G", "DEB", "--config", Path(build) / "CPackConfig.cmake",
              "-B", scratch / "out"], timeout=110)
    debs = sorted((scratch / "out").glob("*.deb"))
    if len(debs) != 1:
        sys.exit(f"expected one .deb in {scratch / 'out'}, found {debs}")
    deb = debs[0]
    fields = {}
    for key in ("Package", "Architecture", "Depends"):
        fields[key] = must_run(["dpkg-deb", "--field", deb, key]).stdout.strip()
    if fields["Package"] != "ondrapel":
        fail(f"{deb.name}: Package {fields['Package']}, expected ondrapel")
    declared = depends_items(fields["Depends"])
    for wanted in DEB_DEPENDS:
        if wanted not in declared:
            fail(f"{deb.name}: Depends lacks '{wanted}' (declares: {fields['Depends']})")
    root = scratch / "root"
    must_run(["dpkg-deb", "-x", deb, root])
    check_tree(root / "usr")
    outside = [p for p in root.iterdir() if p.name != "usr"]
    if outside:
        fail(f"{deb.name}: files outside /usr: {outside}")


def main(argv):
    commands = {
        "validate-entry": (validate_entry, 1),
        "check-icon": (check_icon, 1),
        "install": (check_install, 3),
        "deb": (check_deb, 3),
    }
    if len(argv) < 2 or argv[1] not in commands or len(argv) != 2 + commands[argv[1]][1]:
        sys.exit(__doc__)
    function, _ = commands[argv[1]]
    function(*argv[2:])
    for message in failures:
        print("FAIL:", message)
    if failures:
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

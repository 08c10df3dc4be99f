#!/usr/bin/env python3
"""Checks of the installed program's layout, its menu entry and its icon.

    check_install.py validate-entry ENTRY.desktop
    check_install.py check-icon ICON.png
    check_install.py validate-metainfo METAINFO.xml
    check_install.py install CMAKE BUILD_DIR SCRATCH   # cmake --install, then check
    check_install.py deb-source VERSION                # debian/ against the project
    check_install.py deb PACKAGE.deb                   # unpack a built package, check

Every failure is listed with what was expected; the exit status is 1 when
any check fails.
"""
import gzip
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
import zlib
from pathlib import Path

import make_icon

SOURCE = Path(__file__).resolve().parent.parent
ENTRY = SOURCE / "desktop" / "ondrapel.desktop"
ICON = SOURCE / "app" / "icons" / "ondrapel.png"
MAN_PAGE = SOURCE / "desktop" / "ondrapel.1"
CHANGELOG = SOURCE / "desktop" / "changelog"
USER_README = SOURCE / "desktop" / "README.user"
DEBIAN = SOURCE / "debian"
PACKAGES = SOURCE / "packages.txt"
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
    ("Keywords", None, ["music", "scale"]),
    # English by default, and Portuguese where the desktop speaks it.
    ("Comment[pt]", None, []),
    ("Comment[pt_BR]", None, []),
    ("Keywords[pt]", None, ["música", "escala"]),
    ("Keywords[pt_BR]", None, ["música", "escala"]),
]

# What the package must declare it needs at run time beyond what
# dpkg-shlibdeps finds: each entry is one Depends item (alternatives separated
# by |), compared without versions.
DEB_DEPENDS = [
    "libqt6widgets6",
    "libfluidsynth3",
    "qt6-qpa-plugins",                          # the X platform plugin, loaded at run time
    "timgm6mb-soundfont | fluid-soundfont-gm",  # the General MIDI piano
    "fonts-dejavu-extra",                       # the window's font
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
    if Path(path).read_bytes() != make_icon.png(make_icon.draw()):
        fail(f"{path}: not what desktop/make_icon.py draws; run it again and commit the PNG")


def blurred_pixels(size, raw):
    """Pixels of an RGBA icon (unfiltered rows) that are neither clear nor one
    of the palette's colours, where the picture has no curve to smooth: a
    rescaled picture has them along every step."""
    curves = [make_icon.bounds(shape) for shape in make_icon.shapes(size) if shape[0] != "rect"]
    crisp = {bytes(colour) + b"\xff" for colour in make_icon.PALETTE}
    blurred = []
    for y in range(size):
        for x in range(size):
            pixel = raw[y * (4 * size + 1) + 1 + 4 * x:][:4]
            if pixel[3] == 0 or pixel in crisp:
                continue
            # Below 32 px even a curve's edge is whole pixels.
            if size >= make_icon.SIZE and any(x0 - 1 <= x <= x1 and y0 - 1 <= y <= y1
                                              for x0, y0, x1, y1 in curves):
                continue
            blurred.append((x, y))
    return blurred


def check_theme_icons(icons):
    # Every size icon themes use, each drawn from the one picture and sharp;
    # the scalable picture must be SVG with a square view box.
    for size in make_icon.THEME_SIZES:
        png = icons / f"{size}x{size}/apps/ondrapel.png"
        try:
            chunks = list(png_chunks(png.read_bytes()))
            width, height, depth, colour_type = struct.unpack(">IIBB", dict(chunks)[b"IHDR"][:10])
            if (width, height, depth, colour_type) != (size, size, 8, 6):
                fail(f"{png}: {width}x{height} depth {depth} type {colour_type}, "
                     f"expected a {size}x{size} 8-bit RGBA image")
                continue
            raw = zlib.decompress(b"".join(v for k, v in chunks if k == b"IDAT"))
            if any(raw[y * (4 * size + 1)] for y in range(size)):
                fail(f"{png}: filtered rows; expected what make_icon.py writes")
                continue
            blurred = blurred_pixels(size, raw)
            if blurred:
                fail(f"{png}: {len(blurred)} blended pixels away from the note's curves, "
                     f"first at {blurred[:3]}; is it a rescaled picture?")
        except (OSError, ValueError, KeyError, struct.error, zlib.error) as error:
            fail(f"{png}: {error}")
    svg = icons / "scalable/apps/ondrapel.svg"
    try:
        root = ElementTree.parse(svg).getroot()
        if root.tag != "{http://www.w3.org/2000/svg}svg" or root.get("viewBox") != "0 0 32 32":
            fail(f"{svg}: root {root.tag} viewBox {root.get('viewBox')}, expected an SVG 0 0 32 32")
        if len(root) < 10:
            fail(f"{svg}: only {len(root)} elements; is it still a placeholder?")
    except (OSError, ElementTree.ParseError) as error:
        fail(f"{svg}: {error}")


# appstreamcli's notes that do not fail the check, as (severity, tag, what it
# names): each is information only, and no form of the metainfo avoids it on
# every AppStream that Debian 12 and 13 ship. AppStream 0.16 (Debian 12) does
# not know the developer element; 1.0 deprecates the developer_name it
# replaces and asks for a developer element.
METAINFO_NOTES_ALLOWED = {
    ("I", "unknown-tag", "developer"),
}


def validate_metainfo(path):
    # Pedantic hints count too, as for the menu entry; no network look-ups.
    result = run(["appstreamcli", "validate", "--pedantic", "--no-net", str(path)])
    output = (result.stdout + result.stderr).strip()
    lines = output.splitlines()
    passed, refused = [], []
    for line in filter(None, (line.strip() for line in lines[:-1])):
        fields = line.split(None, 3)
        if len(fields) >= 3 and fields[0] in ("E:", "W:", "I:", "P:"):
            note = (fields[0][0], fields[2], fields[3] if len(fields) > 3 else "")
            (passed if note in METAINFO_NOTES_ALLOWED else refused).append(line)
        else:
            refused.append(line)
    if (result.returncode != 0 or not lines or refused
            or "Validation was successful" not in lines[-1]):
        fail(f"appstreamcli validate {path}: exit {result.returncode}, "
             f"{len(refused)} notes not let pass\n{output}")
    else:
        for line in passed:
            print(f"appstreamcli validate {path}: let pass, information only: {line}")
    root = ElementTree.parse(path).getroot()
    launchable = root.findtext("launchable")
    if launchable != ENTRY.name:
        fail(f"{path}: launchable {launchable}, expected {ENTRY.name}")
    if Path(path).name != f"{root.findtext('id')}.metainfo.xml":
        fail(f"{path}: file name does not match its id {root.findtext('id')}")
    # The form AppStream 1.0 wants, whichever version validates it here: the
    # developer element with its id, not developer_name, and a home page.
    if root.find("developer_name") is not None:
        fail(f"{path}: developer_name, deprecated since AppStream 1.0; expected developer/name")
    developer = root.find("developer")
    if developer is None or not developer.get("id"):
        fail(f"{path}: no developer element with an id")
    elif not root.findtext("id", "").startswith(developer.get("id") + "."):
        fail(f"{path}: developer id {developer.get('id')} is not where the id "
             f"{root.findtext('id')} starts")
    homepage = root.findtext("url[@type='homepage']", "")
    if not homepage.startswith("https://"):
        fail(f"{path}: home page {homepage!r}, expected an https URL")
    lang = "{http://www.w3.org/XML/1998/namespace}lang"
    for element in ("summary", "developer/name"):
        found = {e.get(lang) for e in root.iterfind(element)}
        if not {None, "pt", "pt_BR"} <= found:
            fail(f"{path}: {element} in English, pt and pt_BR expected (found {found})")


def check_gzipped(path, source):
    # Debian: gzip -9 without a time stamp, so that builds are reproducible.
    try:
        data = path.read_bytes()
    except OSError:
        fail(f"{path}: missing")
        return
    mtime, = struct.unpack("<I", data[4:8])
    if data[:2] != b"\x1f\x8b" or mtime != 0 or data[8] != 2:
        fail(f"{path}: expected gzip -9n (time stamp {mtime}, flags {data[8]})")
    elif gzip.decompress(data) != source.read_bytes():
        fail(f"{path}: differs from {source}")


def check_document(path, source, packaged):
    """An installed copy of source; in the package, compressed where
    dh_compress compressed it (manual pages and changelogs always, other
    documents when they are large)."""
    zipped = path.with_name(path.name + ".gz")
    if packaged and zipped.exists():
        check_gzipped(zipped, source)
    elif not path.is_file():
        fail(f"{path}: missing")
    elif path.read_bytes() != source.read_bytes():
        fail(f"{path}: differs from {source}")


def check_tree(prefix, packaged=False):
    """An installed tree; packaged: as the Debian package lays it out, with
    Debian's copyright and changelog beside the user's documents."""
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

    entry = prefix / "share/applications/ondrapel.desktop"
    check_document(entry, ENTRY, False)
    if entry.is_file():
        validate_entry(entry)
    check_theme_icons(prefix / "share/icons/hicolor")
    metainfo = sorted((prefix / "share/metainfo").glob("*.metainfo.xml"))
    if len(metainfo) != 1:
        fail(f"{prefix / 'share/metainfo'}: expected one metainfo file, found {metainfo}")
    else:
        validate_metainfo(metainfo[0])
    check_document(prefix / "share/man/man1/ondrapel.1", MAN_PAGE, packaged)
    # The user's documents, not the developers' README.
    docs = prefix / "share/doc/ondrapel"
    check_document(docs / "README", USER_README, packaged)
    check_document(docs / "changelog", CHANGELOG, packaged)
    expected = {"README", "changelog"}
    if packaged:
        check_document(docs / "copyright", DEBIAN / "copyright", False)
        check_gzipped(docs / "changelog.Debian.gz", DEBIAN / "changelog")
        expected |= {"copyright", "changelog.Debian"}
    if docs.is_dir():
        extra = sorted({p.name.removesuffix(".gz") for p in docs.iterdir()} - expected)
        if extra:
            fail(f"{docs}: unexpected documents {extra}")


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
        names = [alt.strip().split(" ")[0] for alt in item.split("|") if alt.strip()]
        if names:
            items.append(" | ".join(names))
    return items


def changelog_version():
    return must_run(["dpkg-parsechangelog", "-l", DEBIAN / "changelog", "-S", "Version"]
                    ).stdout.strip()


def check_deb(deb):
    deb = Path(deb).resolve()
    fields = {}
    for key in ("Package", "Version", "Depends"):
        fields[key] = must_run(["dpkg-deb", "--field", deb, key]).stdout.strip()
    if fields["Package"] != "ondrapel":
        fail(f"{deb.name}: Package {fields['Package']}, expected ondrapel")
    declared = depends_items(fields["Depends"])
    for wanted in DEB_DEPENDS:
        if wanted not in declared:
            fail(f"{deb.name}: Depends lacks '{wanted}' (declares: {fields['Depends']})")
    names = [name for item in declared for name in item.split(" | ")]
    twice = sorted({name for name in names if names.count(name) > 1})
    if twice:
        fail(f"{deb.name}: Depends names {twice} more than once ({fields['Depends']})")
    version = changelog_version()
    if fields["Version"] != version:
        fail(f"{deb.name}: Version {fields['Version']}, but debian/changelog says {version}")
    with tempfile.TemporaryDirectory(prefix="ondrapel-deb-") as scratch:
        root = Path(scratch)
        must_run(["dpkg-deb", "-x", deb, root])
        check_tree(root / "usr", packaged=True)
        outside = [p.name for p in root.iterdir() if p.name != "usr"]
        if outside:
            fail(f"{deb.name}: files outside /usr: {outside}")


def package_sets():
    """packages.txt as {set: [package, ...]}."""
    sets, current = {}, None
    for line in PACKAGES.read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if line.startswith("["):
            current = sets.setdefault(line.strip("[]"), [])
        elif line:
            current.append(line)
    return sets


def control_relations():
    """The source's Build-Depends and the binary package's Depends, as
    package names (substitution variables left out)."""
    fields, key = {}, None
    for line in (DEBIAN / "control").read_text(encoding="utf-8").splitlines():
        if line[:1] in (" ", "\t") and key:
            fields[key] += " " + line.strip()
        elif ":" in line:
            key, value = line.split(":", 1)
            fields[key] = value.strip()

    def names(field):
        return [name.split(":")[0] for item in depends_items(fields[field])
                for name in item.split(" | ") if not name.startswith("${")]
    return names("Build-Depends"), names("Depends")


def check_deb_source(version):
    """debian/ agrees with the project: the changelog's upstream version and
    the metainfo's newest release are the project's version, and each package
    packages.txt says the program needs is a build dependency, or, when the
    program needs it only to run, a dependency of the binary package."""
    upstream = changelog_version().rsplit("-", 1)[0]
    if upstream != version:
        fail(f"debian/changelog: upstream version {upstream}, the project's is {version}")
    metainfo = ElementTree.parse(SOURCE / "desktop" / "ondrapel.metainfo.xml.in").getroot()
    newest = metainfo.find("releases/release").get("version")
    if newest != version:
        fail(f"metainfo: newest release {newest}, the project's version is {version}")
    build, run_time = control_relations()
    sets = package_sets()
    for name in sets["run"]:
        if name not in build + run_time + ["build-essential"]:
            fail(f"packages.txt [run] {name}: neither in Build-Depends nor in Depends")
    for name in build:
        if name not in sets["run"] + sets["deb"] + ["debhelper-compat"]:
            fail(f"debian/control Build-Depends {name}: not in packages.txt [run] or [deb]")
    if "build-essential" in build:
        fail("debian/control: build-essential is implied, not a build dependency")


def main(argv):
    commands = {
        "validate-entry": (validate_entry, 1),
        "check-icon": (check_icon, 1),
        "validate-metainfo": (validate_metainfo, 1),
        "install": (check_install, 3),
        "deb-source": (check_deb_source, 1),
        "deb": (check_deb, 1),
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

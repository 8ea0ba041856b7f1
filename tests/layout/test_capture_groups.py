"""capture/'s groups include only their own files and those of the groups below them."""
import pathlib
import re

TOP = pathlib.Path(__file__).resolve().parents[2]
CAPTURE = TOP / "capture"

# Each group and the groups it may include; "" is capture/ itself (the interfaces).
MAY_USE = {
    "": set(),
    "gst": {""},
    "devices": {"", "gst"},
    "pages": {"", "gst", "devices"},
    "output": {"", "gst"},
    "graph": {"", "gst", "devices", "output"},
    "platform": {"", "gst", "devices", "output", "graph", "pages"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"capture/(?:([a-z_]+)/)?[a-z0-9_]+\.h"', re.M)


def group_of(path):
    rel = path.relative_to(CAPTURE)
    return rel.parts[0] if len(rel.parts) > 1 else ""


def sources():
    return [p for p in CAPTURE.rglob("*") if p.suffix in (".h", ".cpp")]


def test_every_source_is_in_a_known_group():
    unknown = sorted(str(p.relative_to(TOP)) for p in sources() if group_of(p) not in MAY_USE)
    assert not unknown, f"sources outside the groups: {unknown}"


def test_includes_run_downward_only():
    wrong = []
    for path in sources():
        own = group_of(path)
        for used in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if used != own and used not in MAY_USE.get(own, set()):
                wrong.append(f"{path.relative_to(TOP)} includes capture/{used or '(top)'}")
    assert not wrong, "includes against the groups' order:\n" + "\n".join(sorted(wrong))


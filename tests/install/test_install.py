"""What `cmake --install` and the Debian package put on a machine: the program, its desktop
entry, icon and AppStream metainfo, each valid and naming the others, its manual page, and a
package that lintian passes."""

import configparser
import os
import subprocess
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

APP_ID = "org.vistrel.Vistrel"
INSTALLED = {
    "bin/vistrel",
    f"share/applications/{APP_ID}.desktop",
    f"share/icons/hicolor/scalable/apps/{APP_ID}.svg",
    f"share/metainfo/{APP_ID}.metainfo.xml",
    "share/man/man1/vistrel.1.gz",
    "share/doc/vistrel/changelog.gz",
    "share/doc/vistrel/copyright",
}
TIMEOUT_S = 300


def build_dir():
    folder = os.environ.get("VISTREL_BUILD_DIR")
    if not folder:
        pytest.skip("VISTREL_BUILD_DIR not set (ctest sets it)")
    return Path(folder)


def run(*command, **kwargs):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True,
                          timeout=TIMEOUT_S, **kwargs)


def files_under(root):
    return {str(path.relative_to(root)) for path in root.rglob("*") if not path.is_dir()}


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    root = tmp_path_factory.mktemp("prefix")
    result = run("cmake", "--install", build_dir(), "--prefix", root)
    assert result.returncode == 0, result.stdout + result.stderr
    return root


def desktop_entry(prefix):
    entry = configparser.ConfigParser(interpolation=None, strict=True)
    entry.optionxform = str  # keys are case-sensitive, "Name[ru]" included
    entry.read(prefix / f"share/applications/{APP_ID}.desktop", encoding="utf-8")
    return entry["Desktop Entry"]


def test_install_puts_the_program_and_its_desktop_files_and_nothing_else(prefix):
    assert files_under(prefix) == INSTALLED
    assert os.access(prefix / "bin/vistrel", os.X_OK)


def test_desktop_entry_is_valid_names_the_program_and_icon_and_speaks_russian(prefix):
    path = prefix / f"share/applications/{APP_ID}.desktop"
    result = run("desktop-file-validate", path)
    assert result.returncode == 0 and not result.stdout.strip(), result.stdout + result.stderr
    entry = desktop_entry(prefix)
    assert (prefix / "bin" / entry["Exec"]).is_file()
    assert (prefix / f"share/icons/hicolor/scalable/apps/{entry['Icon']}.svg").is_file()
    # English where the desktop's language has no text of its own.
    assert entry["Name"] == "Vistrel"
    for key in ("Comment", "GenericName"):
        assert entry[key].isascii() and entry[key]
        assert any("а" <= c <= "я" for c in entry[f"{key}[ru]"].lower()), entry[f"{key}[ru]"]
    # What the window reports as its class (the application name), so docks group it here.
    assert entry["StartupWMClass"] == "Vistrel"


def test_metainfo_is_valid_and_launches_the_desktop_entry(prefix):
    path = prefix / f"share/metainfo/{APP_ID}.metainfo.xml"
    result = run("appstreamcli", "validate", "--no-net", "--explain", path)
    assert result.returncode == 0, result.stdout + result.stderr
    component = ElementTree.parse(path).getroot()
    assert component.findtext("id") == APP_ID
    assert component.findtext("launchable") == f"{APP_ID}.desktop"
    assert component.findtext("provides/binary") == desktop_entry(prefix)["Exec"]
    lang = "{http://www.w3.org/XML/1998/namespace}lang"
    assert [s.get(lang) for s in component.findall("summary")] == [None, "ru"]


# Screens as software centres describe them to libappstream, in logical pixels: the window and
# its frame take about 560 x 575 and cannot be made smaller.
SCREENS = [((1366, 768), True), ((1280, 720), True), ((1024, 600), True), ((800, 560), False)]


def test_metainfo_requires_the_screen_the_window_needs_as_libappstream_reads_it(prefix):
    import gi
    gi.require_version("AppStream", "1.0")
    from gi.repository import AppStream

    metadata = AppStream.Metadata()
    metadata.parse((prefix / f"share/metainfo/{APP_ID}.metainfo.xml").read_text(),
                   AppStream.FormatKind.XML)
    component = metadata.get_component()
    assert component.get_developer_name(), "no developer's name"
    for (width, height), fits in SCREENS:
        system = AppStream.SystemInfo()
        # libappstream 0.16 keeps one length for both sides: the one set last, here the
        # shortest, which a landscape screen's height is.
        system.set_display_length(AppStream.DisplaySideKind.LONGEST, max(width, height))
        system.set_display_length(AppStream.DisplaySideKind.SHORTEST, min(width, height))
        results = [relation.is_satisfied(system, None)
                   for relation in component.get_requires()
                   if relation.get_item_kind() == AppStream.RelationItemKind.DISPLAY_LENGTH]
        assert results, "no display length required"
        satisfied = all(result[0] == AppStream.CheckResult.TRUE for result in results)
        assert satisfied == fits, (width, height, [result[1] for result in results])


def test_icon_draws_at_the_sizes_a_desktop_asks_for(prefix, tmp_path):
    svg = prefix / f"share/icons/hicolor/scalable/apps/{APP_ID}.svg"
    for size in (16, 48, 256):
        png = tmp_path / f"icon{size}.png"
        # librsvg draws icons for GTK desktops.
        result = run("rsvg-convert", "-w", size, "-h", size, svg, "-o", png)
        assert result.returncode == 0, result.stderr
        # Width, height, and how much of it is drawn (mean alpha).
        info = run("identify", "-format", "%w %h %[fx:mean.a]", png).stdout.split()
        assert (int(info[0]), int(info[1])) == (size, size), info
        assert float(info[2]) > 0.3, f"the icon is mostly empty at {size}: {info}"


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    out = tmp_path_factory.mktemp("package")
    result = run("cpack", "-G", "DEB", "--config", build_dir() / "CPackConfig.cmake", "-B", out)
    assert result.returncode == 0, result.stdout + result.stderr
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, result.stdout
    return debs[0]


def test_package_holds_what_install_puts_under_usr(package):
    listing = run("dpkg-deb", "--contents", package, check=True).stdout
    files = {line.split()[-1].removeprefix("./") for line in listing.splitlines()
             if not line.startswith("d")}
    assert files == {f"usr/{path}" for path in INSTALLED}


def test_package_depends_on_the_libraries_it_links_and_the_gstreamer_plugins(package):
    fields = run("dpkg-deb", "--field", package, "Package", "Depends", "Recommends",
                 check=True).stdout
    control = dict(line.split(": ", 1) for line in fields.splitlines())
    assert control["Package"] == "vistrel"
    depends = {d.split()[0] for d in control["Depends"].split(", ")}
    # From dpkg-shlibdeps: the linked libraries, not a list kept by hand.
    assert {"libqt6widgets6", "libqt6gui6", "libgstreamer1.0-0",
            "libgstreamer-plugins-base1.0-0", "libxcb-shm0", "libc6"} <= depends
    assert {"gstreamer1.0-plugins-base", "gstreamer1.0-plugins-good",
            "gstreamer1.0-x"} <= depends
    assert "gstreamer1.0-pipewire" in control["Recommends"]


def test_manual_page_formats_without_a_warning_and_names_the_program(prefix):
    page = prefix / "share/man/man1/vistrel.1.gz"
    # How lintian reads manual pages.
    result = run("man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page,
                 env=dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ=""))
    assert result.returncode == 0 and not result.stderr.strip(), result.stderr
    text = run("man", "-l", page, env=dict(os.environ, MANWIDTH="80")).stdout
    assert "vistrel - webcam and microphone recorder" in text
    assert "Records" in text


def test_package_passes_lintian_without_errors_or_warnings(package):
    result = run("lintian", "--fail-on", "error,warning", package)
    assert result.returncode == 0, result.stdout + result.stderr


def test_package_installs_from_this_machines_archive(package):
    # apt keeps its lists compressed as it fetched them (Debian's images: lz4).
    if not any(Path("/var/lib/apt/lists").glob("*_Packages*")):
        message = "apt has no package lists here (apt-get update)"
        if os.environ.get("VISTREL_REQUIRE_ARCHIVE") == "1":
            pytest.fail(message)
        pytest.skip(message)
    # A simulation: every dependency resolves against the archive; nothing is changed.
    result = run("apt-get", "install", "--simulate", "--no-install-recommends", package)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Inst vistrel" in result.stdout, result.stdout

#!/usr/bin/env bash
# Installs the Debian packages that are missing for: run (build and start), test, bench, ci.
# Never installs or replaces a sound server: on desktops that is PipeWire's, and the
# `pulseaudio` package would take its place. Only `ci` (a bare machine) adds PulseAudio.
# The tests also run a private PipeWire session. Its packages install beside PulseAudio
# without removing it, but they enable PipeWire's sockets for every user, and at the next
# login pipewire-pulse would compete with a PulseAudio desktop for the sound socket: `test`
# adds them only where PulseAudio is not installed (on Debian 12's GNOME they are there
# already); `ci` adds them always.
set -euo pipefail

build=(cmake ninja-build g++ pkg-config qt6-base-dev libgl-dev
       libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libxcb1-dev libxcb-shm0-dev
       libturbojpeg0-dev libyuv-dev libfontconfig-dev)
# The window's icon is drawn from the SVG at build time.
build+=(librsvg2-bin)
runtime=(gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-x
         gstreamer1.0-pulseaudio fonts-dejavu-core fonts-liberation2 libturbojpeg0 libyuv0)
# A Tahoma with the layout's metrics and Cyrillic.
runtime+=(fonts-wine)
test=(libgtest-dev libgmock-dev xvfb xauth openbox xdotool x11-utils x11-xserver-utils
      ffmpeg imagemagick python3 python3-pytest gstreamer1.0-tools
      gstreamer1.0-plugins-base-apps procps)
# The install tests: validators of the desktop files, an SVG renderer, and what cpack's Debian
# package needs (dpkg-shlibdeps, file).
test+=(desktop-file-utils appstream librsvg2-bin dpkg-dev file)
# libappstream itself, for what it makes of the metainfo's requirements.
test+=(gir1.2-appstream-1.0 python3-gi)
# The fault file system of the tests (tests/faultfs/): fusepy, and fusermount3 to unmount.
test+=(python3-fusepy fuse3)
# The package's checker, and the manual page formatter it reads pages with.
test+=(lintian man-db)
# A Wayland compositor without a screen that serves X clients through XWayland: the screen
# grab's test of a screen it cannot read.
test+=(weston xwayland)
bench=(libbenchmark-dev libopencv-core-dev libopencv-imgproc-dev)
ci=(pulseaudio pulseaudio-utils clang libclang-rt-14-dev)
# hardening-check, for the installed program.
ci+=(devscripts)
pipewire=(pipewire pipewire-bin wireplumber pipewire-pulse gstreamer1.0-pipewire dbus-daemon
          pulseaudio-utils)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

wanted=("${build[@]}" "${runtime[@]}")
for set in "$@"; do
    case "$set" in
        run) ;;
        test)
            wanted+=("${test[@]}")
            installed pulseaudio || wanted+=("${pipewire[@]}")
            ;;
        bench) wanted+=("${test[@]}" "${bench[@]}") ;;
        ci) wanted+=("${test[@]}" "${bench[@]}" "${ci[@]}" "${pipewire[@]}") ;;
        *) echo "deps.sh: unknown set '$set' (run, test, bench, ci)" >&2; exit 2 ;;
    esac
done

missing=()
for p in "${wanted[@]}"; do
    installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# A screenshot of a FITS file in the image viewer (eog) under Xvfb, shown
# through the loader of a build tree: eog runs with a loader cache of its
# own (gdk-pixbuf's loaders and the built one) and a MIME database of the
# system's types and the project's (dist/mime), so that compressed files
# open by their names as they do on an installed desktop. Nothing on the
# machine is changed; the viewer's settings and caches live in a scratch
# folder that is removed afterwards.
#
# Usage: scripts/screenshot.sh [OPTIONS] IN.fits OUT.png
#        scripts/screenshot.sh [OPTIONS] --float-sky OUT.png
#   --size WxH   the viewer's window (default 560x400)
#   --build DIR  the build tree whose loader is used (default build/release,
#                else build/ci)
#   --screen     the whole screen rather than the window
#   --palette    at most 256 colours, chosen from the shot (lossy where it
#                has more; half the bytes of a grey picture's shot)
#   --float-sky  the input is a synthetic float32 sky (stars, a galaxy and a
#                few NaN: a bad column, a patch, single pixels) made here
#                with astropy; docs/screenshots/float-in-viewer.png is
#                `scripts/screenshot.sh --palette --float-sky docs/screenshots/float-in-viewer.png`
# Needs eog, Xvfb (xvfb), import and convert (imagemagick), xwininfo
# (x11-utils), and Python's gi with Gtk for resizing the window (eog brings
# it); the synthetic sky needs python3-astropy.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

size=560x400
build=
whole_screen=false
palette=false
float_sky=false
while [ $# -gt 0 ]; do
  case $1 in
    --size) size=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --screen) whole_screen=true; shift ;;
    --palette) palette=true; shift ;;
    --float-sky) float_sky=true; shift ;;
    -h | --help) sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -*) echo "screenshot.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if $float_sky; then
  [ $# -eq 1 ] || { echo "usage: screenshot.sh [options] --float-sky OUT.png" >&2; exit 2; }
  input=
  output=$1
else
  [ $# -eq 2 ] || { echo "usage: screenshot.sh [options] IN.fits OUT.png" >&2; exit 2; }
  input=$(realpath "$1")
  output=$2
fi
if ! [[ $size =~ ^([0-9]+)x([0-9]+)$ ]]; then
  echo "screenshot.sh: --size takes WIDTHxHEIGHT, not $size" >&2
  exit 2
fi
width=${BASH_REMATCH[1]}
height=${BASH_REMATCH[2]}

if [ -z "$build" ]; then
  for build in "$root/build/release" "$root/build/ci"; do
    [ -e "$build/pixbuf/libpixbufloader-fits.so" ] && break
  done
fi
loader=$(realpath -m "$build/pixbuf/libpixbufloader-fits.so")
if [ ! -e "$loader" ]; then
  echo "screenshot.sh: no loader in $build (cmake --build --preset release)" >&2
  exit 1
fi
for program in eog Xvfb import convert xwininfo gdk-pixbuf-query-loaders update-mime-database; do
  command -v "$program" >/dev/null ||
    { [ "$program" = gdk-pixbuf-query-loaders ] && [ -n "$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0 2>/dev/null)" ]; } ||
    { echo "screenshot.sh: $program is missing" >&2; exit 1; }
done

work=$(mktemp -d -t fitsfilter-screenshot.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

if $float_sky; then
  mkdir "$work/data"
  input=$work/data/float-sky.fits
  /usr/bin/python3 - "$input" <<'SKY'
import sys

import numpy as np
from astropy.io import fits

rng = np.random.default_rng(2026)
h, w = 240, 320
y, x = np.mgrid[0:h, 0:w].astype(np.float64)
# Sky background with a gentle gradient and read noise, in arbitrary
# calibrated units (about 0.02 counts per unit).
sky = 0.85 + 0.0004 * x + 0.0002 * y + rng.normal(0, 0.012, (h, w))
# An inclined disc galaxy with a bright bulge.
cx, cy, angle = 205.0, 95.0, np.radians(35)
u = (x - cx) * np.cos(angle) + (y - cy) * np.sin(angle)
v = -(x - cx) * np.sin(angle) + (y - cy) * np.cos(angle)
sky += 0.35 * np.exp(-np.hypot(u / 38, v / 13)) + 0.9 * np.exp(-(u**2 + v**2) / (2 * 3.0**2))
# Stars: Gaussian images of a power-law spread of fluxes.
for _ in range(70):
    sx, sy = rng.uniform(0, w), rng.uniform(0, h)
    flux = 0.8 * rng.pareto(1.3) + 0.1
    sigma = 1.1 + 0.15 * rng.standard_normal()
    sky += flux * np.exp(-((x - sx) ** 2 + (y - sy) ** 2) / (2 * sigma**2))
image = sky.astype(np.float32)
# Blanks, as a pipeline leaves them: a bad column, a masked saturated
# star and a few single pixels.
image[40:150, 61] = np.nan
image[160:184, 240:264] = np.nan
image[rng.integers(0, h, 12), rng.integers(0, w, 12)] = np.nan
header = fits.Header()
header["BUNIT"] = "adu"
header["OBJECT"] = "synthetic field"
fits.PrimaryHDU(image, header).writeto(sys.argv[1], overwrite=True)
SKY
fi

# The loader cache: gdk-pixbuf's own loaders and the built one.
query=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0 2>/dev/null || command -v gdk-pixbuf-query-loaders)
moduledir=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)
"$query" "$moduledir"/*.so "$loader" >"$work/loaders.cache"
grep -q "$loader" "$work/loaders.cache" || { echo "screenshot.sh: gdk-pixbuf-query-loaders did not list $loader" >&2; exit 1; }

# The MIME database: the system's types and the project's, nothing else.
mkdir -p "$work/share/mime/packages" "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
cp /usr/share/mime/packages/freedesktop.org.xml "$root/dist/mime/fitsfilter.xml" "$work/share/mime/packages/"
update-mime-database "$work/share/mime" >/dev/null 2>&1

# The screen: the window and a margin around it for its shadow.
setsid Xvfb -displayfd 1 -screen 0 "$((width + 64))x$((height + 64))x24" -nolisten tcp >"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
display=:$(head -1 "$work/display")
[ "$display" != : ] || { echo "screenshot.sh: Xvfb did not start" >&2; exit 1; }

export DISPLAY=$display HOME=$work/home XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/home/.config \
  XDG_CACHE_HOME=$work/home/.cache XDG_DATA_HOME=$work/home/.local/share XDG_DATA_DIRS=$work/share:/usr/local/share:/usr/share \
  GDK_PIXBUF_MODULE_FILE=$work/loaders.cache NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory GDK_BACKEND=x11
viewer=(eog --new-instance "$input")
command -v dbus-run-session >/dev/null && viewer=(dbus-run-session -- "${viewer[@]}")
setsid "${viewer[@]}" >"$work/eog.log" 2>&1 &
pids+=($!)

# The viewer's window, by the file's name in its title: "ID "NAME": ... WxH+X+Y +X+Y".
name=$(basename "$input")
window=
for _ in $(seq 120); do
  window=$(xwininfo -root -tree 2>/dev/null | grep -F "\"$name\"" | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.5
done
if [ -z "$window" ]; then
  echo "screenshot.sh: no viewer window for $name within 60 s:" >&2
  cat "$work/eog.log" >&2
  exit 1
fi
id=$(awk '{print $1}' <<<"$window")

# The window at the size asked for (there is no window manager to do it),
# moved to the middle of the screen.
/usr/bin/python3 - "$id" "$width" "$height" <<'RESIZE'
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11  # noqa: E402

xid, width, height = int(sys.argv[1], 16), int(sys.argv[2]), int(sys.argv[3])
display = Gdk.Display.get_default()
window = GdkX11.X11Window.foreign_new_for_display(display, xid)
window.move_resize(32, 32, width, height)
display.sync()
RESIZE

# The picture settles: two screenshots a second apart are the same.
previous=
for _ in $(seq 30); do
  sleep 1
  import -window root "$work/shot.png"
  now=$(convert "$work/shot.png" -depth 8 rgb:- | sha256sum)
  [ "$now" = "$previous" ] && break
  previous=$now
done

geometry=$(xwininfo -id "$id" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
  /Width:/ {w=$NF} /Height:/ {h=$NF} END {print w "x" h "+" x "+" y}')
crop=()
$whole_screen || crop=(-crop "$geometry" +repage)
mkdir -p "$(dirname "$output")"
# A palette where the shot has at most 256 colours (PNG8 keeps them
# exactly) or where asked for, the strongest deflate, no metadata.
colours=$(convert "$work/shot.png" "${crop[@]}" -format %k info:)
format=(PNG24)
if $palette; then
  format=(+dither -colors 256 PNG8)
elif [ "$colours" -le 256 ]; then
  format=(PNG8)
fi
convert "$work/shot.png" "${crop[@]}" -strip "${format[@]:0:${#format[@]}-1}" -define png:compression-level=9 \
  -define png:compression-filter=5 "${format[-1]}:$output"
echo "$output: the viewer's ${geometry%%+*} window on $name ($colours colours, $(stat -c %s "$output") bytes)"

#!/usr/bin/env bash
# Proves the Debian packages on a clean root: makes a minimal Debian root
# with mmdebstrap from the machine's own apt sources, installs the packages
# there with apt (which resolves their dependencies), uses what they bring
# (the program on the sample, the thumbnailer entries on FITS files plain
# and compressed, the manual page, the bash completion, the desktop's file
# types), then purges
# them and checks that nothing of them is left: no file, no loader cache
# entry, no name of the FITS type, no manual page, no library in ld's cache;
# and that a second install and purge leaves the root as the first purge
# did, byte for byte.
#
# Usage: scripts/clean-root-test.sh [DEB_DIR]
#   DEB_DIR holds fitsfilter_*.deb, libpemrox0_*.deb and libfitsfilter-dev_*.deb;
#   without it the packages are built first (scripts/package.sh, into build/deb).
# Needs root, mmdebstrap and the network to the machine's Debian mirror.
set -euo pipefail

if [ "${1-}" = --inside ]; then
  # ---- Run inside the root, from /srv/clean-root, by the part below. ----
  export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin
  cd /srv/clean-root
  version=$(cat version)
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch 2>/dev/null ||
    echo "$(uname -m)-linux-gnu")
  loaders_cache=/usr/lib/$multiarch/gdk-pixbuf-2.0/2.10.0/loaders.cache
  failures=0
  fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
  }
  ok() { echo "ok: $*"; }

  # The root's files: path, kind and, for regular files, content. Left out:
  # what apt and dpkg keep for themselves, logs, caches that man-db and apt
  # rebuild, the mounted and temporary folders, and this check's own.
  snapshot() {
    find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /srv/clean-root \
      -o -path /var/log -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg \) -prune \
      -o -printf '%p %y %m\n' | LC_ALL=C sort
    find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /srv/clean-root \
      -o -path /var/log -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg \) -prune \
      -o -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
    find /var/lib/dpkg/info /var/lib/dpkg/alternatives -printf '%p %y\n' | LC_ALL=C sort
  }

  # png_size FILE: "WIDTH HEIGHT" from a PNG's IHDR, or nothing if FILE is no PNG.
  png_size() {
    [ "$(od -An -tx1 -N8 "$1" | tr -d ' \n')" = 89504e470d0a1a0a ] || return 0
    local w h
    w=$(od -An -tu1 -j16 -N4 "$1" | awk '{print $1*16777216 + $2*65536 + $3*256 + $4}')
    h=$(od -An -tu1 -j20 -N4 "$1" | awk '{print $1*16777216 + $2*65536 + $3*256 + $4}')
    echo "$w $h"
  }

  file_type() { XDG_CURRENT_DESKTOP=GNOME xdg-mime query filetype "$1"; }

  complete_png_level() {
    bash -c 'source /usr/share/bash-completion/bash_completion
      _completion_loader fitsfilter
      function=$(complete -p fitsfilter | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
      COMP_WORDS=(fitsfilter convert a.fits a.png --png-level fa); COMP_CWORD=5
      COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
      "$function" fitsfilter fa --png-level
      echo "${COMPREPLY[*]}"' 2>&1
  }

  # Compressed copies of the sample come from the machine (bzip2 and xz are
  # not in the bare root): sample.fits.gz, .bz2 and .xz.
  cp sample.fits tiles.fz

  # The file's type as the desktop sees it, and the thumbnail the entry in
  # /usr/share/thumbnailers that takes the type makes of it, run as a file
  # manager runs it (%s size, %u URI, %i path, %o output).
  thumbnail_by_entry() {
    local input=$1 output=$2 type entry command
    type=$(file_type "$input")
    entry=$(grep -l "^MimeType=\(.*;\)\?$type;" /usr/share/thumbnailers/*.thumbnailer 2>/dev/null | head -1)
    if [ -z "$entry" ]; then
      echo "no thumbnailer entry takes $type"
      return 1
    fi
    command=$(sed -n 's/^Exec=//p' "$entry")
    command=${command//%s/128}
    command=${command//%u/file:\/\/$PWD\/$input}
    command=${command//%i/$PWD\/$input}
    command=${command//%o/$output}
    echo "${entry##*/}: $command"
    $command
  }

  # Whatever is left after a purge, checked by name.
  check_gone() {
    local when=$1
    local path
    while read -r path; do
      if [ -e "$path" ] && [ ! -d "$path" ]; then fail "$when: $path is left"; fi
    done <owned.txt
    for package in fitsfilter libpemrox0 libfitsfilter-dev; do
      if dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '[^ ]'; then
        fail "$when: dpkg still knows $package ($(dpkg-query -W -f='${db:Status-Abbrev}' "$package"))"
      fi
    done
    if grep -q pixbufloader-fits "$loaders_cache" 2>/dev/null; then fail "$when: the loader cache lists the FITS loader"; fi
    if grep -q 'fits\.gz\|\*\.fz' /usr/share/mime/globs2; then fail "$when: the MIME database has the FITS names"; fi
    if grep -q '^application/fits:image-x-generic' /usr/share/mime/generic-icons 2>/dev/null; then
      fail "$when: the MIME database shows FITS as an image"
    fi
    [ "$(file_type sample.fits.gz)" = application/gzip ] || fail "$when: a .fits.gz is $(file_type sample.fits.gz)"
    if man -w fitsfilter >/dev/null 2>&1; then fail "$when: man still finds fitsfilter(1)"; fi
    if ldconfig -p | grep -q libpemrox; then fail "$when: ld's cache lists libpemrox"; fi
    [ -e /usr/share/bash-completion/completions/fitsfilter ] && fail "$when: the bash completion is left"
    ok "$when: nothing of the packages is left"
  }

  echo "== apt install ./fitsfilter_*.deb ./libpemrox0_*.deb ./libfitsfilter-dev_*.deb"
  apt-get install -y -q ./fitsfilter_*.deb ./libpemrox0_*.deb ./libfitsfilter-dev_*.deb
  dpkg -L fitsfilter libpemrox0 libfitsfilter-dev | LC_ALL=C sort -u >owned.txt

  out=$(fitsfilter --version)
  [ "$(head -1 <<<"$out")" = "fitsfilter $version" ] || fail "--version printed: $out"
  grep -qx "module: /usr/lib/$multiarch/fitsfilter/libfitsfilter.so (built with fitsfilter $version)" <<<"$out" ||
    fail "--version names no installed module: $out"
  ok "$(tr '\n' ' ' <<<"$out")"

  fitsfilter info sample.fits | grep -q '3 pages' || fail "fitsfilter info does not list the sample's pages"
  if fitsfilter convert sample.fits page.png && [ "$(png_size page.png)" = "256 256" ]; then
    ok "fitsfilter convert sample.fits page.png: a 256 x 256 PNG"
  else
    fail "fitsfilter convert gave no 256 x 256 PNG ($(png_size page.png 2>/dev/null))"
  fi
  fitsfilter convert sample.fits - --format pgm --page 2 | head -c 2 | grep -q P5 || fail "convert to standard output"

  for input in sample.fits sample.fits.gz sample.fits.bz2 sample.fits.xz tiles.fz; do
    rm -f thumb.png
    said=$(thumbnail_by_entry "$input" "$PWD/thumb.png" 2>&1) || true
    size=$(png_size thumb.png 2>/dev/null)
    if [ "$size" = "128 128" ]; then ok "thumbnail of $input: 128 x 128 (${said%%$'\n'*})"; else fail "thumbnail of $input: '$size': $said"; fi
  done
  grep -q "/usr/lib/$multiarch/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-fits.so" "$loaders_cache" ||
    fail "the loader cache does not list the FITS loader"

  [ "$(man -w fitsfilter)" = /usr/share/man/man1/fitsfilter.1.gz ] || fail "man -w fitsfilter: $(man -w fitsfilter 2>&1)"
  MANPAGER=cat MANWIDTH=80 man fitsfilter 2>/dev/null | grep -q 'EXIT STATUS' || fail "man fitsfilter does not show the page"
  ok "man -w fitsfilter: $(man -w fitsfilter)"

  completed=$(complete_png_level)
  [ "$completed" = "fastest fast" ] || [ "$completed" = "fast fastest" ] || fail "bash completion of --png-level fa: '$completed'"
  ok "bash completion of 'fitsfilter convert ... --png-level fa': $completed"

  for pair in sample.fits:application/fits tiles.fz:application/fits \
    sample.fits.gz:application/x-gzip-compressed-fits sample.fits.bz2:application/x-bzip2-compressed-fits \
    sample.fits.xz:application/x-xz-compressed-fits; do
    input=${pair%%:*}
    type=$(file_type "$input")
    [ "$type" = "${pair#*:}" ] || fail "xdg-mime query filetype $input: $type, not ${pair#*:}"
    ok "xdg-mime query filetype $input: $type"
  done

  echo "== apt purge"
  apt-get purge -y -q fitsfilter libpemrox0 libfitsfilter-dev
  check_gone "after the first purge"
  snapshot >first.txt

  echo "== install and purge again"
  apt-get install -y -q ./fitsfilter_*.deb ./libpemrox0_*.deb ./libfitsfilter-dev_*.deb >/dev/null
  apt-get purge -y -q fitsfilter libpemrox0 libfitsfilter-dev >/dev/null
  check_gone "after the second purge"
  snapshot >second.txt
  if diff first.txt second.txt >changes.txt; then
    ok "the root after the second purge is the root after the first, file for file"
  else
    fail "the second install and purge changed the root:"
    head -40 changes.txt
  fi

  echo "clean root: $failures failures"
  [ "$failures" -eq 0 ]
  exit
fi

# ---- On the machine. ----
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "clean-root-test.sh makes a root with mmdebstrap and needs to run as root" >&2
  exit 1
fi
bash scripts/deps.sh
start=$SECONDS

debs=${1-}
if [ -z "$debs" ]; then
  bash scripts/package.sh build/deb
  debs=build/deb
fi
version=$(sed -n 's/^project(fitsfilter VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
packages=()
for name in fitsfilter libpemrox0 libfitsfilter-dev; do
  deb=$(ls "$debs"/"${name}"_"$version"_*.deb 2>/dev/null | head -1)
  if [ -z "$deb" ]; then
    echo "no ${name}_${version}_*.deb in $debs" >&2
    exit 1
  fi
  packages+=("$deb")
done

# The mirror: the machine's own apt sources, as they are configured now
# (deb822 .sources files and one-line lists), enabled entries only.
work=$(mktemp -d -t fitsfilter-clean-root.XXXXXX)
cleanup() {
  if findmnt -rn -o TARGET | grep -q "^$work/"; then
    echo "clean-root-test.sh: $work is still mounted; left in place" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
mirrors=()
for f in /etc/apt/sources.list.d/*.sources; do
  [ -r "$f" ] || continue
  cat "$f" >>"$work/machine.sources"
  printf '\n' >>"$work/machine.sources"
done
[ -s "$work/machine.sources" ] && mirrors+=("$work/machine.sources")
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -r "$f" ] || continue
  grep -E '^[[:space:]]*deb[[:space:]]' "$f" >>"$work/machine.list" || true
done
[ -s "$work/machine.list" ] && mirrors+=("$work/machine.list")
if [ ${#mirrors[@]} -eq 0 ]; then
  echo "clean-root-test.sh: the machine's apt configuration names no source" >&2
  exit 1
fi
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")

mkdir "$work/in"
cp "${packages[@]}" samples/sample.fits "$work/in/"
gzip -c samples/sample.fits >"$work/in/sample.fits.gz"
bzip2 -c samples/sample.fits >"$work/in/sample.fits.bz2"
xz -c samples/sample.fits >"$work/in/sample.fits.xz"
cp "$0" "$work/in/clean-root-test.sh"
echo "$version" >"$work/in/version"

# Besides the bare system: what a desktop user has that the checks use
# (gdk-pixbuf's thumbnailer, man, bash-completion, xdg-mime and the gio it
# asks). Nothing of it is a dependency of the packages.
echo "== mmdebstrap $suite, from the machine's apt sources"
mmdebstrap --mode=root --variant=apt --quiet \
  --include=libgdk-pixbuf2.0-bin,man-db,bash-completion,xdg-utils,libglib2.0-bin \
  --customize-hook="mkdir -p \"\$1/srv/clean-root\"" \
  --customize-hook="copy-in $work/in/. /srv/clean-root" \
  --customize-hook='chroot "$1" bash /srv/clean-root/clean-root-test.sh --inside' \
  "$suite" "$work/root" "${mirrors[@]}"
echo "== clean-root test: $((SECONDS - start)) s"

#!/usr/bin/env bash
# Builds the Debian packages (fitsfilter, libpemrox0, libfitsfilter-dev and
# their -dbgsym) from the tree with dpkg-buildpackage, and checks them with
# lintian. The version is CMake's project version; debian/changelog is
# written for it in a copy of the tree, so the working tree stays clean.
# The build runs without network access where the machine can take it away
# (a network namespace of its own).
#
# Usage: scripts/package.sh [OUTPUT_DIR]     (default build/deb)
#
# DEB_BUILD_OPTIONS defaults to nocheck: the test command (scripts/test.sh)
# runs the whole suite already, and builds the tests the package would
# run. Give DEB_BUILD_OPTIONS= (empty) to build and run them here too.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/deps.sh

out=$(realpath -m "${1:-build/deb}")
export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS-nocheck}
profiles=()
case " $DEB_BUILD_OPTIONS " in
  *" nocheck "*) profiles=(--build-profiles=nocheck) ;;
esac

version=$(sed -n 's/^project(fitsfilter VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ -z "$version" ]; then
  echo "package.sh: no project version in CMakeLists.txt" >&2
  exit 1
fi

# The source: the tree as git sees it (tracked files and new ones not
# ignored), or, outside git, everything but the build folders.
rm -rf "$out"
src=$out/fitsfilter-$version
mkdir -p "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$src"
  revision=$(git rev-parse --short HEAD)
  dirty=$(git status --porcelain | grep -q . && echo ", with changes not yet committed" || true)
  when=$(git log -1 --format=%ct)
else
  tar --exclude=./build --exclude=./out -cf - . | tar -xf - -C "$src"
  revision=unknown
  dirty=
  when=$(date +%s)
fi

# One entry, for this version; its date (that of the commit) is the
# packages' SOURCE_DATE_EPOCH, so that a rebuild of a commit gives the same
# files.
maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
cat >"$src/debian/changelog" <<CHANGES
fitsfilter ($version) unstable; urgency=medium

  * fitsfilter $version, packaged from the project's tree
    at $revision$dirty.

 -- $maintainer  $(LC_ALL=C date -u -R -d "@$when")
CHANGES

# No network for the build: a namespace of its own with none, where one
# can be made.
isolate=()
if unshare --net true 2>/dev/null; then
  isolate=(unshare --net)
else
  echo "package.sh: cannot make a network namespace; building with the machine's network" >&2
fi

echo "== dpkg-buildpackage (DEB_BUILD_OPTIONS=$DEB_BUILD_OPTIONS)"
(cd "$src" && "${isolate[@]}" dpkg-buildpackage -b -us -uc -j"${FITSFILTER_PACKAGE_JOBS:-6}" "${profiles[@]}")

changes=$(ls "$out"/fitsfilter_"$version"_*.changes)
echo "== lintian"
# Errors fail the build of the packages; warnings are listed.
lintian --fail-on error --info "$changes"

echo "== packages in ${out#"$root"/}"
for deb in "$out"/*.deb; do
  printf '%s\n  Installed-Size: %s KiB\n  Depends: %s\n' "${deb#"$root"/}" \
    "$(dpkg-deb -f "$deb" Installed-Size)" "$(dpkg-deb -f "$deb" Depends)"
done

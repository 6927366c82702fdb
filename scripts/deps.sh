#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are
# missing. As root it uses apt-get; otherwise it names what to install.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  googletest libgtest-dev libgmock-dev
  libpng-dev zlib1g-dev libdeflate-dev libcli11-dev nlohmann-json3-dev
  libcfitsio-dev fitsverify python3-astropy python3-numpy
  # Archive files: whole-file decompression, and fpack for the tests.
  zlib1g-dev libbz2-dev liblzma-dev libcfitsio-bin gzip bzip2 xz-utils
  # The desktop's FITS loader and the clients it is tested through.
  libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin python3-gi gir1.2-gdkpixbuf-2.0
  eog xvfb imagemagick x11-utils dbus-daemon
  # The Debian packages (scripts/package.sh), the clean root they are tried
  # in (scripts/clean-root-test.sh), and what the manual page, the
  # completions and the FITS type are tested with.
  debhelper dpkg-dev devscripts lintian mmdebstrap man-db
  bash-completion zsh fish shared-mime-info libglib2.0-bin xdg-utils
  # The Windows DLLs (presets win32, win64) and their tests under Wine.
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine64 wine32:i386
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # 32-bit Wine comes from the i386 architecture.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi

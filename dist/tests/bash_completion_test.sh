#!/usr/bin/env bash
# Drives the bash completion as bash-completion runs it (COMP_WORDS,
# COMP_CWORD, then the function `complete -p fitsfilter` names) in a folder
# of files of every kind, and holds each command's options to what
# `fitsfilter COMMAND --help` lists.
#
# Usage: bash_completion_test.sh COMPLETION PROGRAM
# Exits 77 (skipped) when bash-completion is not installed.
set -uo pipefail

completion=$(realpath "$1")
program=$(realpath "$2")
framework=/usr/share/bash-completion/bash_completion
if [ ! -r "$framework" ]; then
  echo "bash-completion is not installed ($framework): skipped"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch a.fits b.FIT c.fts d.fits.gz e.fit.bz2 f.fts.xz g.fits.fz h.fz \
  p.png q.pgm r.ppm s.pam notes.txt module.so x.gz
mkdir sub

# shellcheck disable=SC1090
source "$framework"
# shellcheck disable=SC1090
source "$completion"
function=$(complete -p fitsfilter | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
if [ -z "$function" ]; then
  echo "FAIL: $completion defines no completion function for fitsfilter"
  exit 1
fi

failed=0
passed=0

# complete WORD... : the completions of the last word, sorted, one line.
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function" fitsfilter "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() {
  local want=$1
  shift
  local got
  got=$(complete_line "$@")
  if [ "$got" = "$want" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: '$*' completes to '$got', not '$want'"
  fi
}

# Commands, and global options before them.
expect 'convert header info load' fitsfilter ''
expect 'convert' fitsfilter --memory 2G c
expect '--memory --module' fitsfilter --m
expect 'info' fitsfilter --module ./x.so i
# Values.
expect 'fast fastest' fitsfilter convert --png-level fa
expect 'default fast fastest small' fitsfilter convert --png-level ''
expect 'pam pgm png ppm' fitsfilter convert --format p
expect 'fits' fitsfilter convert --format=f
expect '16 32 8' fitsfilter convert --bits ''
expect 'asinh linear log minmax none percentile sqrt zscale' fitsfilter convert --stretch ''
expect 'zscale,asinh' fitsfilter convert --stretch zscale,a
expect 'percentile,linear percentile,log' fitsfilter convert --stretch percentile,l
expect '' fitsfilter convert --page ''
# File names by the kind each argument takes; folders always.
expect 'a.fits b.FIT c.fts d.fits.gz e.fit.bz2 f.fts.xz g.fits.fz h.fz sub' fitsfilter info ''
expect 'a.fits b.FIT c.fts d.fits.gz e.fit.bz2 f.fts.xz g.fits.fz h.fz sub' fitsfilter load --raw rows.bin ''
expect 'a.fits b.FIT c.fts d.fits.gz e.fit.bz2 f.fts.xz g.fits.fz h.fz sub' fitsfilter header --hdu 1 ''
expect '' fitsfilter header --hdu ''
expect 'a.fits b.FIT c.fts d.fits.gz e.fit.bz2 f.fts.xz g.fits.fz h.fz p.png q.pgm r.ppm s.pam sub' \
  fitsfilter convert a.fits ''
expect 'module.so sub' fitsfilter --module ''
expect 'sub' fitsfilter convert --out-dir ''
expect 'notes.txt' fitsfilter load --raw n

# Each command's options are those its --help lists.
for command in info header load convert; do
  listed=$("$program" "$command" --help | grep -oE '^  (-[a-z],)?--[a-z][a-z-]*' | tr ',' '\n' |
    sed 's/^ *//' | sort -u | tr '\n' ' ' | sed 's/ $//')
  offered=$(complete_line fitsfilter "$command" - | tr ' ' '\n' |
    grep -vxE -- '--module|--memory|--quiet|-q' | sort -u | tr '\n' ' ' | sed 's/ $//')
  if [ "$listed" = "$offered" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $command: --help lists '$listed', the completion offers '$offered'"
  fi
done
listed=$("$program" --help | sed '/^Subcommands:/,$d' | grep -oE '^  (-[a-z],)?--[a-z][a-z-]*' |
  tr ',' '\n' | sed 's/^ *//' | sort -u | tr '\n' ' ' | sed 's/ $//')
expect "$listed" fitsfilter -

echo "bash completion: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

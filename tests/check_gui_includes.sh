#!/usr/bin/env bash
# Fails when a source of the window reaches, directly or through the headers
# it includes, a header of the record layer (libkv/libkvcore/disk_part) or of
# libntfs-3g: the window sees the engine's own types only. Read from the
# dependencies the compiler recorded for tavrosk_gui's objects.
#   check_gui_includes.sh BUILD_DIR MAKE_PROGRAM
set -euo pipefail
build=$1
make_program=$2
objects=tavrosk_gui/CMakeFiles/tavrosk_gui.dir
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -f "$build/build.ninja" ]; then
  # One record per object: "object: #deps ...", its headers indented.
  "$make_program" -C "$build" -t deps | awk -v dir="$objects/" '
    /^[^ \t]/ { obj = (index($0, dir) == 1) ? substr($0, 1, index($0, ":") - 1) : ""; if (obj != "") print "object " obj; next }
    obj != "" && NF { print obj ": " $1 }' >"$work/deps"
else
  find "$build/$objects" -name '*.o.d' -exec awk '{ for (i = 1; i <= NF; ++i) print FILENAME ": " $i }' {} + >"$work/deps"
  find "$build/$objects" -name '*.o.d' -printf 'object %p\n' >>"$work/deps"
fi
if ! grep -q '^object .*kvrecoverypage' "$work/deps"; then
  echo "no recorded dependencies of the window's objects under $build (build tavrosk_gui first)" >&2
  exit 1
fi
if grep -E 'libkv/libkvcore/disk_part/|/ntfs-3g/' "$work/deps"; then
  echo "the window reaches record-layer or libntfs-3g headers (above: object and header)" >&2
  exit 1
fi

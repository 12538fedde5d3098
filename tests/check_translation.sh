#!/usr/bin/env bash
# Fails when a text of the windows has no English: lupdate, run over the
# sources into a copy of the translation source, must find nothing new and
# leave nothing unfinished.
#   check_translation.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$src/tavrosk_gui/translations/tavrosk_en.ts" "$work/check.ts"
lupdate -silent -no-obsolete -locations none "$src/tavrosk_gui" -ts "$work/check.ts"
if grep -B2 'type="unfinished"' "$work/check.ts"; then
  echo "texts without English (add them to tavrosk_gui/translations/tavrosk_en.ts)" >&2
  exit 1
fi

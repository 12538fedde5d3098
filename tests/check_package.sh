#!/usr/bin/env bash
# The Debian package made from a build folder holds the program, kvprobe, the
# menu entry, the icon, the polkit action and the man page, and depends on
# the libraries they link.   check_package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/*.deb)
contents=$(dpkg -c "$deb")
status=0
for want in '/bin/tavrosk$' '/bin/kvprobe$' '/share/applications/tavrosk\.desktop$' \
            '/share/icons/hicolor/scalable/apps/tavrosk\.svg$' '/man/man1/kvprobe\.1\.gz$' \
            '^.* \./usr/share/polkit-1/actions/org\.rekindo\.tavrosk\.policy$'; do
  if ! grep -Eq "$want" <<<"$contents"; then
    echo "missing from the package: $want" >&2
    status=1
  fi
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt5widgets5 libntfs-3g pkexec qttranslations5-l10n; do
  grep -q "$lib" <<<"$depends" || { echo "no dependency on $lib: $depends" >&2; status=1; }
done
# The menu entry and the polkit action name the same installed program.
dpkg-deb -x "$deb" "$out/root"
desktop=$(find "$out/root" -name tavrosk.desktop)
policy=$(find "$out/root" -name org.rekindo.tavrosk.policy)
program=$(sed -n 's/^Exec=pkexec //p' "$desktop")
[ -n "$program" ] && [ -x "$out/root$program" ] || { echo "Exec does not start the packaged program through pkexec" >&2; status=1; }
grep -q "exec.path\">$program<" "$policy" || { echo "the polkit action names another program" >&2; status=1; }
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop" || status=1
fi
xmllint --noout "$policy" 2>/dev/null || ! command -v xmllint >/dev/null || status=1
# The man page renders without warnings.
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$(find "$out/root" -name kvprobe.1.gz)" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || { echo "man page: $warnings" >&2; status=1; }
fi
exit $status

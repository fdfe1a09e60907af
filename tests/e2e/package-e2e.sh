#!/usr/bin/env bash
# The Debian package as a user gets it: cpack makes it from this build tree, dpkg-deb unpacks it
# into a throwaway root, and then its files, its control data and lintian's verdict are checked;
# the icon's SVG and the PNGs the build drew with the tray's own code must be the same picture;
# the program must carry no path into the source or build tree. The unpacked program is then
# started as the desktop file's Exec says (mapped into that root), in a throwaway home with a
# private session bus: `certificate setup`, then the bridge with the simulated printer answers
# GET /v1/status with the package's version. Last, on a virtual display without a tray, "Continue"
# on the first start's notice and then a click on "Open at login" in the panel's window write an
# autostart entry that starts that same program.
#
# usage: package-e2e.sh BUILD_DIR SOURCE_DIR VERSION WEB_ORIGIN
set -euo pipefail

build=$1
source=$2
version=$3
webOrigin=$4
name=kelm-vodod-idizor
port=52719

# shellcheck source=throwaway.sh
source "$(dirname "$0")/throwaway.sh"

fail() {
  echo "FAIL: $*" >&2
  for log in cpack lintian bridge panel; do
    [ -f "$work/$log.log" ] && { echo "--- $log log" >&2; tail -n 40 "$work/$log.log" >&2; }
  done
  exit 1
}

# The package, made from this build tree into a folder of its own.
cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed"
deb=$work/cpack/${name}_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "cpack made no $(basename "$deb"): $(ls "$work/cpack")"

# Its control data.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$name" ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "no Maintainer or Description"
depends=$(field Depends)
for package in libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 libqt6dbus6 libssl3 \
  qt6-qpa-plugins libnss3-tools; do
  grep -Eq "(^|, )$package( |,|$)" <<<"$depends" || fail "Depends lacks $package: $depends"
done
grep -Eq '(^|, )bluez( |,|$)' <<<"$(field Recommends)" || fail "Recommends: $(field Recommends)"

lintian --fail-on error --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 ||
  fail "lintian reports errors"

# Its files: exactly these, besides their folders.
root=$work/root
dpkg-deb -x "$deb" "$root"
expected="./usr/bin/$name
./usr/share/applications/$name.desktop
./usr/share/doc/$name/changelog.gz
./usr/share/doc/$name/copyright
./usr/share/icons/hicolor/128x128/apps/$name.png
./usr/share/icons/hicolor/48x48/apps/$name.png
./usr/share/icons/hicolor/64x64/apps/$name.png
./usr/share/icons/hicolor/scalable/apps/$name.svg"
actual=$(cd "$root" && find . ! -type d | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "the package's files are:
$actual"
program=$root/usr/bin/$name
[ -x "$program" ] || fail "the program is not executable"
gzip -t "$root/usr/share/doc/$name/changelog.gz" || fail "changelog.gz is no gzip file"

# No path into the source or build tree: the program finds nothing there once installed.
for tree in "$source" "$build"; do
  if grep -aqF "$tree" "$program"; then
    fail "the program names $tree: $(strings "$program" | grep -F "$tree" | head -n3)"
  fi
done

# The desktop file: its Exec is the installed program, its icon is in the theme.
desktop=$root/usr/share/applications/$name.desktop
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the desktop file"
fi
entry() { sed -n "s/^$1=//p" "$desktop"; }
[ "$(entry Name)" = "Kelm™ Vodod Idizor" ] || fail "Name=$(entry Name)"
[ "$(entry Icon)" = "$name" ] || fail "Icon=$(entry Icon)"
[ "$(entry Terminal)" = false ] || fail "Terminal=$(entry Terminal)"
grep -q '^Categories=.*Utility;' "$desktop" || fail "Categories=$(entry Categories)"
exec=$(entry Exec)
[ "$exec" = "/usr/bin/$name" ] || fail "Exec=$exec, not the installed program"
launched=$root$exec

# The icons: PNGs of their directory's size, the same picture as the SVG.
svg=$root/usr/share/icons/hicolor/scalable/apps/$name.svg
for size in 48 64 128; do
  png=$root/usr/share/icons/hicolor/${size}x$size/apps/$name.png
  [ "$(identify -format '%m %wx%h' "$png")" = "PNG ${size}x$size" ] ||
    fail "$png is $(identify -format '%m %wx%h' "$png")"
  rsvg-convert -w "$size" -h "$size" "$svg" -o "$work/svg-$size.png"
  # Root mean square difference over the colour and alpha channels, 0 to 1.
  difference=$(compare -metric RMSE "$work/svg-$size.png" "$png" null: 2>&1 | sed -n 's/.*(\(.*\)).*/\1/p' || true)
  [ -n "$difference" ] || fail "compare could not measure the ${size}x$size icons"
  awk -v d="$difference" 'BEGIN { exit !(d < 0.02) }' ||
    fail "the SVG and the ${size}x$size PNG differ by $difference (RMSE)"
done

# The unpacked program, as the menu starts it, in a throwaway home with a private session bus.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export TMPDIR=$work/tmp XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$HOME" "$TMPDIR"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM DISPLAY

dbus-daemon --session --nofork --print-address=1 --address="unix:dir=$work" \
  >"$work/bus.address" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/bus.address" ] && break; sleep 0.05; done
[ -s "$work/bus.address" ] || fail "the session bus did not start"
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus.address")
DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS
export DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS

if curl -s -o /dev/null --max-time 2 -k "https://127.0.0.1:$port/"; then
  fail "something already listens on 127.0.0.1:$port"
fi

"$launched" --help | grep -q "certificate setup" || fail "--help does not list the commands"
out=$("$launched" certificate setup) || fail "certificate setup failed: $out"
grep -q '^certificate: trusted until ' <<<"$out" || fail "certificate setup said: $out"
certutil -L -d "sql:$HOME/.pki/nssdb" -n "Kelm Vodod Idizor (127.0.0.1)" -a >"$work/ca.pem" ||
  fail "the certificate is not in the browsers' database"

"$launched" --headless --simulate-printer >"$work/bridge.log" 2>&1 &
bridge=$!
pids+=($bridge)
for _ in $(seq 1 100); do
  code=$(curl -sS --cacert "$work/ca.pem" --max-time 30 -o "$work/body" -w '%{http_code}' \
    -H "Origin: $webOrigin" "https://127.0.0.1:$port/v1/status" 2>/dev/null) && break
  sleep 0.1
done
[ "${code:-}" = 200 ] || fail "no status answer from the bridge (last: ${code:-none})"
grep -q "\"version\":\"$version\"" "$work/body" || fail "status body: $(cat "$work/body")"
grep -q "\"state\":\"ready\"" "$work/body" || fail "status body: $(cat "$work/body")"
kill "$bridge"
wait "$bridge" 2>/dev/null || true

# "Open at login" in the panel's window (no tray host on this display), clicked with the mouse.
autostart=$XDG_CONFIG_HOME/autostart/$name.desktop
[ ! -e "$autostart" ] || fail "an autostart entry exists before the switch was used"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"
# The number comes before the display is sure to take connections: wait for one to succeed.
for _ in $(seq 1 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.05; done
xdotool getdisplaygeometry >/dev/null 2>&1 || fail "Xvfb on $DISPLAY does not accept connections"
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$launched" --simulate-printer >"$work/panel.log" 2>&1 &
pids+=($!)
window=
for _ in $(seq 1 100); do
  window=$(xdotool search --onlyvisible --name "Kelm™ Vodod Idizor" 2>/dev/null | head -n1) || true
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "the panel's window did not open"
# Where a control is on the screen, from the program's accessibility tree (AT-SPI, whose bus the
# private session bus starts on demand): prints "x y", its centre. Debian's python3, which has
# dbus-python (python3-dbus), whatever python3 comes first on PATH.
# REQUIRES: $1 the AT-SPI role number, $2 the control's accessible name.
locate() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import sys, time
import dbus

role, label = int(sys.argv[1]), sys.argv[2]
ACCESSIBLE = "org.a11y.atspi.Accessible"
session = dbus.SessionBus()


def find(bus, name, path, depth=0):
    node = bus.get_object(name, path, introspect=False)
    properties = dbus.Interface(node, "org.freedesktop.DBus.Properties")
    accessible = dbus.Interface(node, ACCESSIBLE)
    # Short waits: the registry daemon on the same bus does not answer at these paths.
    if accessible.GetRole(timeout=2) == role and properties.Get(ACCESSIBLE, "Name", timeout=2) == label:
        return node
    if depth < 20:
        for child_name, child_path in accessible.GetChildren(timeout=2):
            found = find(bus, child_name, child_path, depth + 1)
            if found is not None:
                return found
    return None


deadline = time.monotonic() + 20
while True:
    try:
        address = session.get_object("org.a11y.Bus", "/org/a11y/bus").GetAddress(
            dbus_interface="org.a11y.Bus")
        a11y = dbus.bus.BusConnection(str(address))
        for name in a11y.list_names():
            if not name.startswith(":"):
                continue
            try:
                control = find(a11y, name, "/org/a11y/atspi/accessible/root")
            except dbus.DBusException:
                continue
            if control is not None:
                x, y, w, h = control.GetExtents(dbus.UInt32(0), dbus_interface="org.a11y.atspi.Component")
                print(x + w // 2, y + h // 2)
                sys.exit(0)
    except dbus.DBusException:
        pass
    if time.monotonic() > deadline:
        sys.exit(f"no control {label!r} of role {role} in the accessibility tree")
    time.sleep(0.2)
PY
}
# REQUIRES: as locate. A real mouse click at the control's centre.
click() {
  local at x y
  at=$(locate "$1" "$2") || fail "could not find \"$2\""
  read -r x y <<<"$at"
  xdotool mousemove "$x" "$y" click 1
}
PUSH_BUTTON=43 CHECK_BOX=7
# A first start shows the notice first, as it does for every new user.
click $PUSH_BUTTON "Continue"
click $CHECK_BOX "Open at login"
for _ in $(seq 1 100); do [ -f "$autostart" ] && break; sleep 0.1; done
[ -f "$autostart" ] || fail "\"Open at login\" wrote no $autostart"
[ "$(sed -n 's/^Exec=//p' "$autostart")" = "$launched" ] ||
  fail "the autostart entry's Exec is not the installed program: $(grep '^Exec=' "$autostart")"

"$launched" certificate remove >/dev/null || fail "certificate remove failed"
echo "ok"

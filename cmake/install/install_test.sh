#!/usr/bin/env bash
# install_test.sh BUILD_DIR PROBE : installs the build under a scratch root, checks that no
# installed file's RUNPATH leads out of that root, then runs the installed app and the plug-in
# (through a host that links none of our libraries) with the build tree hidden, and checks that
# every library of ours mapped into them comes from the scratch root.
set -euo pipefail
build=$(realpath "$1"); probe=$(realpath "$2")
work=$(mktemp -d); root="$work/root"
pid=""; app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$root" cmake --install "$build" --prefix / >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
app="$root/Applications/OrvekInstaller.app"
plugin="$root/Library/Printers/ORVEK/RJDSupport/IoplexP.plugin"
for f in "$app/Contents/MacOS/OrvekInstaller" "$app/Contents/Info.plist" "$app/Contents/Frameworks/libplat_core.so" \
         "$app/Contents/PlugIns/KXSF.bundle/Contents/MacOS/KXSF" \
         "$app/Contents/PlugIns/KXSF.bundle/Contents/PlugIns/KXSFCWL.bundle/Contents/MacOS/KXSFCWL" \
         "$app/Contents/PlugIns/KXSF.bundle/Contents/HelperTool/KXSFHelperTool" \
         "$plugin/Contents/MacOS/IoplexP" "$plugin/Contents/MacOS/namescout" "$plugin/Contents/Info.plist" \
         "$root/Library/Printers/ORVEK/RJDSupport/Frameworks/libplat_core.so" \
         "$root/usr/libexec/orvek/ov-privileged-helper"; do
  [ -e "$f" ] || fail "not installed: ${f#$root/}"
done
sections=$(find "$app/Contents/PlugIns" -maxdepth 1 -name '*.bundle' | wc -l)
[ "$sections" -ge 5 ] || fail "only $sections bundles in the app's PlugIns"

# Every RUNPATH entry of every installed ELF file, $ORIGIN expanded, stays inside the root.
checked=0
while IFS= read -r -d '' f; do
  head -c 4 "$f" | grep -q $'\x7fELF' || continue
  checked=$((checked + 1))
  rp=$(readelf -d "$f" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
  [ -n "$rp" ] || continue
  IFS=: read -ra entries <<<"$rp"
  for e in "${entries[@]}"; do
    case "$e" in
      '$ORIGIN'*) p=$(realpath -m "$(dirname "$f")${e#\$ORIGIN}") ;;
      *) p=$(realpath -m "$e") ;;
    esac
    case "$p" in
      "$root"/*|"$root") ;;
      *) fail "${f#$root/}: RUNPATH entry $e leads to $p" ;;
    esac
    [ -d "$p" ] || fail "${f#$root/}: RUNPATH entry $e names no folder"
  done
done < <(find "$root" -type f -print0)
[ "$checked" -gt 10 ] || fail "only $checked ELF files installed"

# Our files: our shared libraries and the executables of our app, bundles and plug-in.
ours_regex="lib(plat_|ov_)[a-z_]*\.so|/(OrvekInstaller|IoplexP|KXSF[A-Z]*|OV[A-Za-z_]+|namescout)$"
check_maps() {  # check_maps WHAT FILE
  local n=0
  while read -r path; do
    case "$path" in
      "$root"/*) n=$((n + 1)) ;;
      *) fail "$1: our library mapped from outside the install tree: $path" ;;
    esac
  done < <(awk '{print $6}' "$2" | grep -E "$ours_regex" | sort -u)
  [ "$n" -gt 0 ] || fail "$1: none of our libraries mapped"
  echo "$1: $n of our files mapped, all from the install tree"
}

# The build tree is hidden behind an empty folder while the installed copy runs.
# hidden PROGRAM ARGS... : runs the program in a mount namespace of its own where the build
# tree is an empty folder; where namespaces are refused, as it is (the maps check still holds).
if unshare -m mount -t tmpfs none "$build" 2>/dev/null; then
  hidden() { unshare -m bash -c 'mount -t tmpfs none "$0" && shift && exec "$@"' "$build" x "$@"; }
else
  echo "note: no mount namespace here; the build tree stays visible"
  hidden() { "$@"; }
fi

sysroot="$work/sysroot"
mkdir -p "$sysroot/System/Library/CoreServices" "$sysroot/private/tmp"
cat >"$sysroot/System/Library/CoreServices/SystemVersion.plist" <<'PL'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>ProductVersion</key><string>10.14.6</string></dict></plist>
PL
cp "$probe" "$work/probe"

# The plug-in, loaded by the host that brings none of our libraries.
hidden env -u LD_LIBRARY_PATH ASAN_OPTIONS=detect_leaks=0 OV_SYSTEM_ROOT="$sysroot" \
  "$work/probe" "$plugin/Contents/MacOS/IoplexP" OrvekIoplexPluginFactory \
  >"$work/plugin.maps" 2>"$work/plugin.err" || { cat "$work/plugin.err"; fail "the installed plug-in did not load"; }
grep -q "instance made" "$work/plugin.maps" || fail "the plug-in made no instance"
check_maps "plug-in" "$work/plugin.maps"

# The app, on no front end, until its main window file is loaded; its maps are read while it
# runs. The scratch root's path is ours alone, so it finds the app's process.
hidden env -u LD_LIBRARY_PATH ASAN_OPTIONS=detect_leaks=0 OV_SYSTEM_ROOT="$sysroot" OV_FRONT_END=none HOME="$work" \
  "$app/Contents/MacOS/OrvekInstaller" >"$work/app.out" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  app_pid=$(pgrep -f -x "$app/Contents/MacOS/OrvekInstaller" | head -n 1 || true)
  if [ -n "$app_pid" ] && grep -q "libov_wizard" "/proc/$app_pid/maps" 2>/dev/null; then
    sleep 0.5
    cp "/proc/$app_pid/maps" "$work/app.maps" 2>/dev/null || true
    break
  fi
  kill -0 "$pid" 2>/dev/null || { cat "$work/app.out"; fail "the installed app ended early"; }
  sleep 0.1
done
[ -s "$work/app.maps" ] || { cat "$work/app.out"; fail "the installed app did not start"; }
kill -0 "$app_pid" 2>/dev/null || { cat "$work/app.out"; fail "the installed app ended"; }
check_maps "app" "$work/app.maps"
echo "install layout: ok ($checked ELF files checked)"

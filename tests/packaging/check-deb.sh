#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and checks it the way a Debian or
# Ubuntu host sees it: control fields, contents, maintainer scripts (against recording fakes),
# install/remove/purge cycles with the real dpkg on a scratch root, lintian, `systemd-analyze
# verify` of the unit, and the packaged binary run from a scratch root.
#
# Usage: check-deb.sh BUILD_DIR VERSION      (ctest runs it as the test "packaging_deb")
set -euo pipefail

build=$(cd "$1" && pwd)
version=$2
here=$(cd "$(dirname "$0")" && pwd)

passes=0 failures=0
pass() { echo "ok: $*"; passes=$((passes + 1)); }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_eq() { if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: expected '$3', got '$2'"; fi; }

for tool in cpack dpkg-deb dpkg-shlibdeps lintian systemd-analyze; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/bootstrap test installs it)"; exit 1; }
done

# The unit directory the build chose (cmake/Packaging.cmake): what pkg-config systemd said when
# it was configured (/lib/systemd/system on Debian 12), else the prefix's lib/systemd/system
# (/usr/lib/systemd/system: Debian 13 keeps systemd.pc in systemd-dev, which the build does not
# need). The package's unit goes there, without the leading /.
unitdir=$(sed -n 's/^LUMA_SYSTEM_UNIT_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
unitdir=${unitdir:-/usr/lib/systemd/system}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/luma-deb.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# --- build ---------------------------------------------------------------------------------
if ! (cd "$build" && cpack -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack could not build the package"
  exit 1
fi
arch=$(dpkg --print-architecture)
deb="$scratch/out/luma_${version}_${arch}.deb"
[ -f "$deb" ] || { ls "$scratch/out"; echo "FAIL: no $deb"; exit 1; }
pass "built $(basename "$deb")"

# --- control fields ------------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
expect_eq "Package" "$(field Package)" luma
expect_eq "Version" "$(field Version)" "$version"
expect_eq "Architecture" "$(field Architecture)" "$arch"
expect_eq "Section" "$(field Section)" admin
expect_eq "Priority" "$(field Priority)" optional
[ -n "$(field Maintainer)" ] && pass "Maintainer" || fail "no Maintainer"
[ "$(field Description | wc -l)" -gt 3 ] && pass "Description" || fail "Description has no long text"

# --- contents ------------------------------------------------------------------------------
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort >"$scratch/files"
cat >"$scratch/expected" <<LIST
-rw-r--r-- root/root .$unitdir/luma.service
-rw-r--r-- root/root ./usr/share/doc/luma/CONTRIBUTING.md
-rw-r--r-- root/root ./usr/share/doc/luma/README.md
-rw-r--r-- root/root ./usr/share/doc/luma/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/luma/config.example.yaml
-rw-r--r-- root/root ./usr/share/doc/luma/copyright
-rw-r--r-- root/root ./usr/share/man/man8/luma.8.gz
-rw-r--r-- root/root ./usr/share/luma/prometheus/luma-rules.yml
-rwxr-xr-x root/root ./usr/bin/luma
LIST
# Every page of docs/, beside the README whose links name them.
for page in "$here"/../../docs/*.md; do
  echo "-rw-r--r-- root/root ./usr/share/doc/luma/docs/$(basename "$page")"
done >>"$scratch/expected"
sort -o "$scratch/expected" "$scratch/expected"
if diff -u "$scratch/expected" "$scratch/files"; then pass "contents"; else fail "contents differ (above)"; fi

dpkg-deb -e "$deb" "$scratch/control"
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] && pass "$script is executable" || fail "$script missing or not executable"
done
[ ! -e "$scratch/control/conffiles" ] && pass "no conffiles (nothing in /etc)" || fail "unexpected conffiles"
expect_eq "changelog names this version" \
  "$(head -1 "$here/../../packaging/debian/changelog" | sed -n 's/^luma (\([^)]*\)).*/\1/p')" "$version"

# --- maintainer scripts: never enable or start on a fresh install ---------------------------
fakes="$scratch/fakes"
mkdir -p "$fakes"
for program in deb-systemd-helper deb-systemd-invoke systemctl; do
  cat >"$fakes/$program" <<'FAKE'
#!/bin/sh
echo "$(basename "$0") $*" >>"$FAKE_LOG"
# deb-systemd-helper's questions: answered from the environment.
case "$(basename "$0") $1 $2" in
  "deb-systemd-helper debian-installed "*) [ "$FAKE_INSTALLED" = 1 ] ;;
  "deb-systemd-helper --quiet was-enabled") [ "$FAKE_ENABLED" = 1 ] ;;
  *) exit 0 ;;
esac
FAKE
  chmod +x "$fakes/$program"
done
run_postinst() {  # installed-before enabled old-version -> calls
  local log="$scratch/calls.$RANDOM"
  : >"$log"
  FAKE_LOG=$log FAKE_INSTALLED=$1 FAKE_ENABLED=$2 PATH="$fakes:$PATH" \
    sh "$scratch/control/postinst" configure "$3" || echo "postinst exited $?" >>"$log"
  cat "$log"
}
# deb-systemd-helper says "was enabled" for a unit it has never seen, so a fresh install must not
# rely on that answer.
calls=$(run_postinst 0 1 "")
if echo "$calls" | grep -Eq ' (enable|start|restart|try-restart) |exited'; then
  fail "fresh install enables or starts the service: $calls"
elif echo "$calls" | grep -q '^deb-systemd-helper update-state luma.service$'; then
  pass "fresh install registers the unit and neither enables nor starts it"
else
  fail "fresh install does not register the unit: $calls"
fi
calls=$(run_postinst 1 1 1.1.7)
echo "$calls" | grep -q '^deb-systemd-helper enable luma.service$' &&
  pass "upgrade keeps an enabled service enabled" || fail "upgrade drops the enablement: $calls"
calls=$(run_postinst 1 0 1.1.7)
echo "$calls" | grep -Eq ' (enable|start) ' &&
  fail "upgrade enables or starts a disabled service: $calls" || pass "upgrade leaves a disabled service alone"

# --- install, remove, purge and install again, with the real dpkg ---------------------------
# dpkg installs into an empty scratch root and runs the maintainer scripts on this host with
# DPKG_ROOT set (--force-script-chrootless), where deb-systemd-helper works on the root's
# /etc/systemd and /var/lib/systemd. The operator's part is played by systemctl --root.
if [ "$(id -u)" -ne 0 ]; then
  echo "skip: the install cycles need root (dpkg --root)"
elif ! command -v deb-systemd-helper >/dev/null; then
  fail "deb-systemd-helper is missing (init-system-helpers)"
else
  life=$scratch/life
  mkdir -p "$life/var/lib/dpkg/info" "$life/var/lib/dpkg/updates" "$life/etc"
  : >"$life/var/lib/dpkg/status"
  pkg() {  # pkg DPKG-ARGS...: dpkg on the scratch root, its output in dpkg.log
    dpkg --root="$life" --force-script-chrootless --force-depends --log=/dev/null "$@" \
      >>"$scratch/dpkg.log" 2>&1 || { echo "dpkg $* failed:"; tail -n 20 "$scratch/dpkg.log"; return 1; }
  }
  operator() { systemctl --root="$life" --quiet "$@" luma.service >>"$scratch/dpkg.log" 2>&1; }
  # What systemd would see: enabled or disabled, masked or not; whether the package's files are
  # there; whether the configuration and the operator's drop-in are.
  unit_state() {
    local s
    [ -L "$life/etc/systemd/system/multi-user.target.wants/luma.service" ] && s=enabled || s=disabled
    [ "$(readlink "$life/etc/systemd/system/luma.service" 2>/dev/null)" = /dev/null ] && s="$s masked" || s="$s unmasked"
    [ -f "$life$unitdir/luma.service" ] && s="$s unit" || s="$s no-unit"
    [ -f "$life/etc/luma/config.yaml" ] && s="$s config" || s="$s no-config"
    [ -f "$life/etc/systemd/system/luma.service.d/env.conf" ] && s="$s drop-in"
    echo "$s"
  }
  # Each line: what happens; the state expected afterwards.
  while IFS='|' read -r what expected; do
    what=$(sed 's/^ *//; s/ *$//' <<<"$what")
    expected=$(sed 's/^ *//; s/ *$//' <<<"$expected")
    case "$what" in
      install | upgrade) pkg -i "$deb" ;;
      remove) pkg -r luma ;;
      purge) pkg -P luma ;;
      "operator enables") operator enable ;;
      "operator disables") operator disable ;;
      "operator masks") operator mask ;;
      "operator unmasks") operator unmask ;;
      "operator writes the config and a drop-in")
        mkdir -p "$life/etc/luma" "$life/etc/systemd/system/luma.service.d"
        echo "server: {id: x}" >"$life/etc/luma/config.yaml"
        printf '[Service]\nEnvironment=LUMA_PUBLIC_IP_URL=http://127.0.0.1/\n' \
          >"$life/etc/systemd/system/luma.service.d/env.conf" ;;
      # What the postrm of 1.1.8 and earlier did on remove; the second also loses the state file
      # by which deb-systemd-helper knows the unit (debian-installed then says no).
      "an old package's removal masks")
        DPKG_ROOT=$life DPKG_MAINTSCRIPT_PACKAGE=luma deb-systemd-helper mask luma.service >>"$scratch/dpkg.log" 2>&1 ;;
      "an old package's removal masks, its state lost")
        DPKG_ROOT=$life DPKG_MAINTSCRIPT_PACKAGE=luma deb-systemd-helper mask luma.service >>"$scratch/dpkg.log" 2>&1
        rm -f "$life/var/lib/systemd/deb-systemd-helper-enabled/luma.service.dsh-also" ;;
      *) fail "unknown step: $what"; continue ;;
    esac || fail "$what: failed (see above)"
    expect_eq "$what" "$(unit_state)" "$expected"
  done <<'STEPS'
    install                                    | disabled unmasked unit no-config
    operator writes the config and a drop-in   | disabled unmasked unit config drop-in
    operator enables                           | enabled unmasked unit config drop-in
    upgrade                                    | enabled unmasked unit config drop-in
    remove                                     | enabled unmasked no-unit config drop-in
    install                                    | enabled unmasked unit config drop-in
    operator disables                          | disabled unmasked unit config drop-in
    remove                                     | disabled unmasked no-unit config drop-in
    install                                    | disabled unmasked unit config drop-in
    operator masks                             | disabled masked unit config drop-in
    upgrade                                    | disabled masked unit config drop-in
    operator unmasks                           | disabled unmasked unit config drop-in
    operator enables                           | enabled unmasked unit config drop-in
    remove                                     | enabled unmasked no-unit config drop-in
    an old package's removal masks             | enabled masked no-unit config drop-in
    install                                    | enabled unmasked unit config drop-in
    remove                                     | enabled unmasked no-unit config drop-in
    an old package's removal masks, its state lost | enabled masked no-unit config drop-in
    install                                    | enabled unmasked unit config drop-in
    purge                                      | disabled unmasked no-unit no-config drop-in
    install                                    | disabled unmasked unit no-config drop-in
    operator enables                           | enabled unmasked unit no-config drop-in
    remove                                     | enabled unmasked no-unit no-config drop-in
    purge                                      | disabled unmasked no-unit no-config drop-in
    install                                    | disabled unmasked unit no-config drop-in
STEPS
fi

# --- lintian -------------------------------------------------------------------------------
# lintian leaves temporary files behind: keep them in the scratch folder.
if TMPDIR="$scratch" lintian --fail-on error --pedantic "$deb" >"$scratch/lintian.log" 2>&1; then
  pass "lintian: no errors"
else
  fail "lintian reports errors"
fi
grep -v 'running with root privileges' "$scratch/lintian.log" | sed 's/^/  lintian: /' || true

# --- the unit and the binary from a scratch root --------------------------------------------
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
# The targets and slices the unit refers to come from this host's systemd.
cp -n "$unitdir"/*.target "$unitdir"/*.slice "$root$unitdir/"
if out=$(systemd-analyze verify --root="$root" "$unitdir/luma.service" 2>&1) && [ -z "$out" ]; then
  pass "systemd-analyze verify luma.service"
else
  fail "systemd-analyze verify: $out"
fi
# The packaged alerting rules load in Prometheus (the rules' own tests run in the e2e suite).
rules="$root/usr/share/luma/prometheus/luma-rules.yml"
if ! command -v promtool >/dev/null; then
  echo "skip: promtool is missing (scripts/bootstrap test installs it): packaged rules not loaded"
elif out=$(promtool check rules "$rules" 2>&1); then
  pass "promtool check rules luma-rules.yml"
else
  fail "promtool check rules: $out"
fi
unit="$root$unitdir/luma.service"
for line in 'Type=notify' 'ExecStart=/usr/bin/luma -config /etc/luma/config.yaml' 'Restart=on-failure' \
            'WantedBy=multi-user.target'; do
  grep -qx "$line" "$unit" && pass "unit: $line" || fail "unit lacks $line"
done
# Every shared library the binary needs is in Depends, by the package that ships it here.
depends=$(field Depends)
for soname in $(objdump -p "$root/usr/bin/luma" | awk '$1 == "NEEDED" {print $2}'); do
  package=$( (dpkg -S "$soname" 2>/dev/null || true) | awk -F': ' -v s="/$soname" \
    'substr($2, length($2) - length(s) + 1) == s {sub(/:.*/, "", $1); print $1; exit}')
  if [ -z "$package" ]; then
    fail "no installed package ships $soname"
  elif [[ ", $depends," == *", $package "* || ", $depends," == *", $package,"* ]]; then
    pass "Depends has $package ($soname)"
  else
    fail "Depends lacks $package for $soname: $depends"
  fi
done
# The libraries whose sonames change between Debian releases are linked in (fmt header-only), so
# that one package installs on Debian 12 and 13.
needed=$(objdump -p "$root/usr/bin/luma" | awk '$1 == "NEEDED" {print $2}')
for lib in libboost_json libyaml-cpp libre2 libfmt; do
  if grep -q "^$lib\.so" <<<"$needed"; then
    fail "luma links $lib as a shared library: $(grep "^$lib\.so" <<<"$needed")"
  else
    pass "$lib is linked in"
  fi
done
expect_eq "packaged luma version" "$("$root/usr/bin/luma" version | head -1)" "luma $version"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]

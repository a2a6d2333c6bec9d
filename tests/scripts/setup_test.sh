#!/usr/bin/env bash
# scripts/setup against stand-ins for dpkg-query, id, sudo and apt-get in a PATH
# of their own: what it finds missing, whether and how it installs, and the one
# line it stops with when it cannot. Nothing on this machine is installed or
# removed. Also: scripts/bench with a name it does not know lists the names.
#   setup_test.sh <source dir>
set -u
src=$1
work=$(mktemp -d "/tmp/qz_setup_test.$$.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
stubs=$work/bin
mkdir -p "$stubs"
for tool in mktemp tail rm true; do ln -s "$(type -P "$tool")" "$stubs/$tool"; done

# dpkg-query: a package is installed unless its name is a line of $work/missing.
cat >"$stubs/dpkg-query" <<'EOF'
#!/bin/bash
pkg=${!#}
while read -r m; do [ "$m" = "$pkg" ] && { echo "dpkg-query: no packages found matching $pkg" >&2; exit 1; }; done <"$STUB_DIR/missing"
printf 'install ok installed'
EOF
cat >"$stubs/id" <<'EOF'
#!/bin/bash
echo "$STUB_UID"
EOF
# sudo: "ok" runs the command without asking, "password" would ask (so -n fails).
cat >"$stubs/sudo" <<'EOF'
#!/bin/bash
[ "$STUB_SUDO" = ok ] || { echo "sudo: a password is required" >&2; exit 1; }
[ "$1" = -n ] && shift
echo "sudo $*" >>"$STUB_DIR/calls"
exec "$@"
EOF
# apt-get: logs its arguments; "fail" fails, "noop" succeeds without installing.
cat >"$stubs/apt-get" <<'EOF'
#!/bin/bash
echo "apt-get $*" >>"$STUB_DIR/calls"
[ "$STUB_APT" = fail ] && { echo "E: Unable to locate package" >&2; exit 100; }
if [ "$1" = install ] && [ "$STUB_APT" = ok ]; then : >"$STUB_DIR/missing"; fi
exit 0
EOF
chmod +x "$stubs"/dpkg-query "$stubs"/id "$stubs"/sudo "$stubs"/apt-get

failures=0
fail() {
  echo "FAIL $case: $*"
  failures=$((failures + 1))
}

# run <missing packages> <uid> <sudo: ok|password|none> <apt: ok|fail|noop>
run() {
  printf '%s\n' $1 >"$work/missing"
  : >"$work/calls"
  [ "$3" = none ] && chmod -x "$stubs/sudo" || chmod +x "$stubs/sudo"
  STUB_DIR=$work STUB_UID=$2 STUB_SUDO=$3 STUB_APT=$4 PATH=$stubs \
    /bin/bash "$src/scripts/setup" >"$work/out" 2>"$work/err"
  rc=$?
  calls=$(cat "$work/calls")
  err=$(cat "$work/err")
}

case="nothing missing"
run "" 1000 none ok
[ $rc -eq 0 ] || fail "exit $rc"
[ -z "$calls$err$(cat "$work/out")" ] || fail "said or ran something: $calls $err"

case="root installs what is missing"
run "ffmpeg nginx-light" 0 none ok
[ $rc -eq 0 ] || fail "exit $rc: $err"
[ "$(sed -n 1p <<<"$calls")" = "apt-get update -qq" ] || fail "no update first: $calls"
[ "$(sed -n 2p <<<"$calls")" = "apt-get install -y -qq --no-install-recommends nginx-light ffmpeg" ] ||
  fail "install line: $calls"

case="sudo without a password installs"
run "wrk" 1000 ok ok
[ $rc -eq 0 ] || fail "exit $rc: $err"
grep -qx "sudo apt-get install -y -qq --no-install-recommends wrk" <<<"$calls" || fail "not through sudo: $calls"

for how in none password; do
  case="no root and sudo $how: one line naming the packages and the command"
  run "ffmpeg nginx-light libgtest-dev" 1000 $how ok
  [ $rc -ne 0 ] || fail "exit 0"
  [ "$(grep -c '' <<<"$err")" -eq 1 ] || fail "not one line: $err"
  grep -q "missing packages: libgtest-dev nginx-light ffmpeg" <<<"$err" || fail "packages not named: $err"
  grep -q "apt-get install -y --no-install-recommends libgtest-dev nginx-light ffmpeg" <<<"$err" ||
    fail "command not named: $err"
  ! grep -q '^apt-get' <<<"$calls" || fail "apt-get ran: $calls"
done

case="apt-get fails"
run "ffmpeg" 0 none fail
[ $rc -ne 0 ] || fail "exit 0"
grep -q "apt-get could not install: ffmpeg" <<<"$err" || fail "no reason given: $err"

case="apt-get succeeds but the package is still missing"
run "ffmpeg" 0 none noop
[ $rc -ne 0 ] || fail "exit 0"
grep -q "still missing after apt-get: ffmpeg" <<<"$err" || fail "no reason given: $err"

case="the list covers what the suite starts"
for pkg in nginx-light ffmpeg nftables wrk gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good \
           gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly libclang-rt-14-dev openjdk-17-jdk-headless zlib1g-dev \
           libgtest-dev libgmock-dev libbenchmark-dev ninja-build cmake clang iproute2 libssl-dev binutils curl procps \
           tzdata python3 libxml2-utils openssl; do
  run "$pkg" 1000 none ok
  grep -q "missing packages: $pkg;" <<<"$err" || fail "$pkg is not checked"
done

case="bench: an unknown name lists the benchmarks"
out=$(cd "$src" && scripts/bench no_such_bench 2>&1)
rc=$?
[ $rc -eq 2 ] || fail "exit $rc"
grep -q "no benchmark named 'no_such_bench'" <<<"$out" || fail "$out"
grep -q "crypto" <<<"$out" || fail "names not listed: $out"

if [ $failures -eq 0 ]; then
  echo "setup_test: all cases passed"
  exit 0
fi
echo "setup_test: $failures failed"
exit 1

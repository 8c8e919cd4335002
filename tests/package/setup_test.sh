#!/usr/bin/env bash
# scripts/setup run by a user without root, with every tool a stub on PATH and
# no dpkg: with everything present it touches nothing; with something missing
# it names the package and fails, or installs it through a sudo that asks no
# password.
set -euo pipefail
setup=$1
bash=$(command -v bash)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir -p "$bin"
for tool in tr cut env; do ln -s "$(command -v $tool)" "$bin/$tool"; done
stub() {  # stub NAME BODY: a command that logs its arguments, then runs BODY
  printf '#!%s\necho "%s $*" >>%s/log\n%s\n' "$bash" "$1" "$work" "$2" >"$bin/$1"
  chmod +x "$bin/$1"
}
stub id 'echo 1000'
for tool in c++ cmake ninja protoc nm; do stub $tool 'exit 0'; done
# pkg-config knows the modules listed in $work/modules.
stub pkg-config 'for m in "$@"; do case $m in --*) ;; *) '"$(command -v grep)"' -qx "$m" '"$work"'/modules || exit 1 ;; esac; done'
for package in fmt cereal GTest benchmark; do
  mkdir -p "$work/prefix/lib/cmake/$package"
  touch "$work/prefix/lib/cmake/$package/${package}Config.cmake"
done

failures=0
# check NAME WANT_STATUS WANT_STDERR WANT_LOG_LINE ARGS...: run setup with the
# stubs, compare its status and whole standard error, and look for a log line.
check() {
  local name=$1 want_status=$2 want_err=$3 want_log=$4 status=0
  shift 4
  : >"$work/log"
  PATH=$bin CMAKE_PREFIX_PATH=$work/prefix "$bash" "$setup" "$@" >/dev/null 2>"$work/err" || status=$?
  if [ "$status" != "$want_status" ] || [ "$(cat "$work/err")" != "$want_err" ] ||
     { [ -n "$want_log" ] && ! grep -qxF "$want_log" "$work/log"; }; then
    echo "FAIL $name: status $status, stderr: $(cat "$work/err")"
    sed 's/^/  ran: /' "$work/log"
    failures=$((failures + 1))
  fi
}

printf '%s\n' protobuf-lite libtommath libcrypto >"$work/modules"
check everything_present 0 "" "" test
if grep -q '^sudo\|^apt-get' "$work/log"; then
  echo "FAIL everything_present: setup ran sudo or apt-get"
  failures=$((failures + 1))
fi

printf '%s\n' protobuf-lite libtommath >"$work/modules"
check example_needs_no_openssl 0 "" "" example
check tests_need_openssl 1 "setup: missing libssl-dev; install them (as root: apt-get install libssl-dev)" "" test
check fuzzing_tools_only_for_fuzz 1 \
  "setup: missing clang libclang-rt-14-dev; install them (as root: apt-get install clang libclang-rt-14-dev)" \
  "" fuzz

stub sudo 'exit 1'  # asks for a password: -n makes it fail at once
check sudo_needs_a_password 1 "setup: missing libssl-dev; install them (as root: apt-get install libssl-dev)" \
  "sudo -n true" test

stub sudo '[ "$1" = -n ] && shift; "$@"'
stub apt-get 'exit 0'
check installs_through_sudo 0 "" \
  "apt-get -qq install -y --no-install-recommends libssl-dev" test
stub apt-get 'exit 100'
check apt_get_fails 1 "setup: apt-get could not install: libssl-dev" "apt-get -qq update" test

echo "$((7 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]

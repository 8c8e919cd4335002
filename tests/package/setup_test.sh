#!/usr/bin/env bash
# scripts/setup run by a user without root, with every tool a stub on PATH and
# no dpkg: with everything present it touches nothing; with something missing
# it names the package and fails, or installs it through a sudo that asks no
# password, waiting while another installation holds the package manager's lock.
set -euo pipefail
setup=$1
bash=$(command -v bash)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir -p "$bin"
for tool in tr cut env mktemp rm sleep; do ln -s "$(command -v $tool)" "$bin/$tool"; done
stub() {  # stub NAME BODY: a command that logs its arguments, then runs BODY
  printf '#!%s\necho "%s $*" >>%s/log\n%s\n' "$bash" "$1" "$work" "$2" >"$bin/$1"
  chmod +x "$bin/$1"
}
stub id 'echo 1000'
for tool in c++ cmake ninja protoc nm valgrind; do stub $tool 'exit 0'; done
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
  PATH=$bin CMAKE_PREFIX_PATH=$work/prefix "$bash" "$setup" "$@" >"$work/out" 2>"$work/err" || status=$?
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
# valgrind's command without the headers that the compiler is asked for.
stub c++ 'exit 1'
printf '%s\n' protobuf-lite libtommath libcrypto >"$work/modules"
check valgrind_headers 1 "setup: missing valgrind; install them (as root: apt-get install valgrind)" "c++ -E -x c++ -" test
stub c++ 'exit 0'
printf '%s\n' protobuf-lite libtommath >"$work/modules"

stub sudo 'exit 1'  # asks for a password: -n makes it fail at once
check sudo_needs_a_password 1 "setup: missing libssl-dev; install them (as root: apt-get install libssl-dev)" \
  "sudo -n true" test

stub sudo '[ "$1" = -n ] && shift; "$@"'
stub apt-get 'exit 0'
check installs_through_sudo 0 "" \
  "apt-get -qq -o DPkg::Lock::Timeout=0 install -y --no-install-recommends libssl-dev" test
stub apt-get 'echo "E: Unable to locate package libssl-dev" >&2; exit 100'
check apt_get_fails 1 "E: Unable to locate package libssl-dev
setup: apt-get could not install: libssl-dev" "apt-get -qq -o DPkg::Lock::Timeout=0 update" test

# Another installation holds dpkg's lock: apt-get fails at once unless it is given
# a time to wait for it (then the lock comes free), or past any wait.
frontend=/var/lib/dpkg/lock-frontend
held="echo 'E: Could not get lock $frontend. It is held by process 3263 (apt-get)' >&2"
gave_up="echo 'E: Unable to acquire the dpkg frontend lock ($frontend), is another process using it?' >&2"
stub apt-get 'case "$*" in *DPkg::Lock::Timeout=[1-9]*) exit 0 ;; esac; '"$held; $gave_up"'; exit 100'
check waits_for_the_lock 0 "" \
  "apt-get -qq -o DPkg::Lock::Timeout=0 install -y --no-install-recommends libssl-dev" test
waiting="setup: waiting up to 300 s for the package manager's lock $frontend, held by process 3263 (apt-get)"
if [ "$(grep -c '^setup: waiting' "$work/out")" != 1 ] || ! grep -qxF "$waiting" "$work/out"; then
  echo "FAIL waits_for_the_lock: said $(cat "$work/out")"
  failures=$((failures + 1))
fi
stub apt-get 'case "$*" in *DPkg::Lock::Timeout=[1-9]*) ;; *) '"$held"' ;; esac; '"$gave_up"'; exit 100'
TAVORIN_SETUP_LOCK_WAIT=1 check lock_held_past_the_wait 1 \
  "setup: the package manager's lock $frontend is still held by process 3263 (apt-get) after 1 s; run the command again once it is free" \
  "apt-get -qq -o DPkg::Lock::Timeout=1 update" test
# apt-get waits for dpkg's lock only; the package lists' lock is polled.
echo 0 >"$work/count"
stub apt-get 'n=$(($(<'"$work"'/count) + 1)); echo $n >'"$work"'/count
[ $n -gt 3 ] && exit 0
echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2; exit 100'
check lists_lock_is_polled 0 "" \
  "apt-get -qq -o DPkg::Lock::Timeout=0 install -y --no-install-recommends libssl-dev" test
if ! grep -qxF "setup: waiting up to 300 s for the package manager's lock /var/lib/apt/lists/lock, held by process 4242 (apt-get)" "$work/out"; then
  echo "FAIL lists_lock_is_polled: said $(cat "$work/out")"
  failures=$((failures + 1))
fi

rm "$bin/apt-get"
check no_apt_get 1 \
  "setup: missing libssl-dev, and there is no apt-get here; install these Debian packages with this system's package manager, then run the command again" \
  "" test

echo "$((12 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]

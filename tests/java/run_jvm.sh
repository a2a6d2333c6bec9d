#!/usr/bin/env bash
# Runs one suite of the JNI tests on a real JVM with CheckJNI.
#   run_jvm.sh JAVA LIBDIR LIBNAME CLASSDIRS EXCLUDES SUITE [JVM OPTIONS...]
# CLASSDIRS is a ':' list of class folders; EXCLUDES a ':' list of class files
# (relative paths) left out of the class path. The JVM gets libjsig.so preloaded
# so that the engine's crash catcher chains with the JVM's own signal handlers;
# a library built with AddressSanitizer gets its runtime preloaded first.
# The run fails on a non-zero exit or on any JNI warning or fatal error.
set -u
java=$1 libdir=$2 lib=$3 classdirs=$4 excludes=$5 suite=$6
shift 6
java_home=$(dirname "$(dirname "$(readlink -f "$java")")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp_list=""
IFS=':' read -r -a dirs <<<"$classdirs"
for d in "${dirs[@]}"; do
  dest="$work/cp$((${#cp_list} + 0))_$(basename "$d")"
  mkdir -p "$dest"
  cp -r "$d"/. "$dest"/
  cp_list="${cp_list:+$cp_list:}$dest"
done
IFS=':' read -r -a skip <<<"$excludes"
for x in "${skip[@]}"; do
  [ -n "$x" ] && rm -f "$work"/cp*/"$x"
done

preload="$java_home/lib/libjsig.so"
asan=$(ldd "$libdir/lib$lib.so" | awk '/libasan/ {print $3}')
if [ -n "$asan" ]; then
  preload="$asan:$preload"
  # The JVM owns SIGSEGV (implicit null checks) and keeps memory ASan would call leaked.
  export ASAN_OPTIONS="detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1:use_sigaltstack=0"
fi
out="$work/out.txt"
# Passed on as it comes (a swarm's viewer is timed by its lines) and kept for the check below.
LD_PRELOAD="$preload" "$java" -Xcheck:jni -Xss2m -Djava.library.path="$libdir" -Dqel.lib="$lib" "$@" \
  -cp "$cp_list" com.stream.qel.test.Main "$suite" 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
if grep -q -e 'WARNING in native method' -e 'FATAL ERROR' "$out"; then
  echo "run_jvm: the JVM reported a JNI fault"
  rc=1
fi
exit $rc

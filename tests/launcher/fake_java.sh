#!/bin/bash
# Stands in for the java executable in the launcher's tests.
#   [flavour] -version   prints $FAKE_JAVA_VERSION on standard error and logs the query.
#   anything else        writes its argv (NUL-separated), environment, working directory and
#                        ignored signals into $FAKE_JAVA_OUT, then exits with $FAKE_JAVA_STATUS,
#                        or dies of $FAKE_JAVA_SIGNAL; with $FAKE_JAVA_WAIT it first waits for
#                        the file $FAKE_JAVA_OUT/release; with $FAKE_JAVA_TRAP it exits with
#                        that status on SIGTERM or SIGHUP, naming the signal in trapped.
out="${FAKE_JAVA_OUT:?}"
if [ "$#" -le 2 ] && [ "${!#}" = "-version" ]; then
  printf '%s\n' "$*" >> "$out/queries"
  printf '%s' "$FAKE_JAVA_VERSION" >&2
  exit 0
fi
printf '%s\0' "$0" "$@" > "$out/argv"
echo "$$" > "$out/pid"
env -0 > "$out/env"
pwd > "$out/cwd"
# bash ignores SIGQUIT itself; its children show what it inherited
grep '^SigIgn:' /proc/self/status > "$out/sigign"
if [ -n "$FAKE_JAVA_TRAP" ]; then
  trap 'echo TERM > "$out/trapped"; exit "$FAKE_JAVA_TRAP"' TERM
  trap 'echo HUP > "$out/trapped"; exit "$FAKE_JAVA_TRAP"' HUP
fi
if [ -n "$FAKE_JAVA_WAIT" ]; then
  while [ ! -e "$out/release" ]; do sleep 0.02; done
fi
if [ -n "$FAKE_JAVA_SIGNAL" ]; then
  kill -s "$FAKE_JAVA_SIGNAL" $$
fi
exit "${FAKE_JAVA_STATUS:-0}"

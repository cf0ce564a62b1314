#!/bin/sh
# Runs a GoogleTest program (the first argument, given the others) as CTest
# runs its tests, and passes only when GoogleTest ran to its end. A test
# that calls exit(0) midway would otherwise end the process with status 0:
# its folder's CTest test would pass, and the folder's later tests would be
# neither run nor reported. GoogleTest removes the file that
# TEST_PREMATURE_EXIT_FILE names when its run ends; made here before the
# program starts, it stays behind when the program ends first (before or
# during the run), and the run fails like a crash, which scripts/test then
# runs again test by test. The program's status is passed on, and a signal
# that ended the program ends this script too, so that CTest reports a crash
# as a crash. (A run that CTest stops at its time limit is killed with this
# script, and leaves its empty file in the temporary folder.)
marker=$(mktemp "${TMPDIR:-/tmp}/kv-gtest-run.XXXXXX") || exit 1
TEST_PREMATURE_EXIT_FILE=$marker "$@"
status=$?
if [ -e "$marker" ]; then
  rm -f "$marker"
  if [ "$status" -eq 0 ]; then
    echo "$1 ended with status 0 before GoogleTest finished its run: the tests after the last one started did not run" >&2
    exit 1
  fi
fi
if [ "$status" -gt 128 ]; then
  trap - "$((status - 128))"
  kill -s "$((status - 128))" $$
fi
exit "$status"

#!/usr/bin/env bash
# wine-run.sh PREFIX PROGRAM.exe [ARGS...]: run a Windows program under Wine in the test
# session's prefix. Output passes through as the program wrote it (console lines end in CR LF).
set -u
prefix=$1; shift
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
exec wine "$@" </dev/null

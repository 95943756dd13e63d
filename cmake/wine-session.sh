#!/usr/bin/env bash
# wine-session.sh start|stop PREFIX: one Wine session for all Windows tests of a run.
# Every stream goes to /dev/null, or Wine's background services would hold CTest's pipe open.
set -u
cmd=$1 prefix=$2
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case $cmd in
  start)
    mkdir -p "$prefix"
    wineserver -p </dev/null >/dev/null 2>&1
    wine wineboot -i </dev/null >/dev/null 2>&1
    # Driven GUI tests need no X display. The desktop that wineboot started still has the old
    # driver, so the server is restarted to let every later window come up on the null driver.
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
    wineserver -k </dev/null >/dev/null 2>&1
    wineserver -w </dev/null >/dev/null 2>&1
    wineserver -p </dev/null >/dev/null 2>&1
    # Boot once more, here, so that the tests that start together do not race to bring up
    # Wine's services on the new server.
    wine wineboot </dev/null >/dev/null 2>&1
    [ -d "$prefix/drive_c/windows" ] || { echo "wine prefix was not created in $prefix" >&2; exit 1; }
    echo "wine session up in $prefix"
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1
    wineserver -w </dev/null >/dev/null 2>&1
    echo "wine session stopped"
    ;;
  *) echo "usage: wine-session.sh start|stop PREFIX" >&2; exit 2 ;;
esac

#!/usr/bin/env bash
# screenshot-inner.sh PREFIX PROGRAMS OUT: screenshot.sh's work, run on the virtual X display.
set -euo pipefail
prefix=$1 programs=$2 out=$3
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;difxapi=n"
quiet() { "$@" </dev/null >/dev/null 2>&1; }
shot() { sleep 1; /usr/bin/import -window root -crop 640x400+0+0 +repage "$1"; }

quiet wineserver -p
quiet wine wineboot -i
# Wine's own fonts (Tahoma, Marlett) and a Chinese font linked behind Tahoma.
cp /usr/share/wine/fonts/* "$prefix/drive_c/windows/Fonts/"
cp /usr/share/fonts/truetype/wqy/wqy-microhei.ttc "$prefix/drive_c/windows/Fonts/"
link='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink'
for face in Tahoma "Tahoma Bold" "MS Shell Dlg" "MS Shell Dlg 2"; do
  quiet wine reg add "$link" /v "$face" /t REG_MULTI_SZ /d 'wqy-microhei.ttc,WenQuanYi Micro Hei' /f
done

# A virtual desktop, so that windows have title bars without a window manager; it is taken up
# by the processes of a new session.
quiet wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f
quiet wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 640x400 /f
quiet wineserver -k
quiet wineserver -w
quiet wineserver -p

work=$prefix/drive_c/pendrel
mkdir -p "$work"
cp "$programs/Pendrel.exe" "$programs/double/difxapi.dll" "$work/"
printf '; a driver package INF\r\n' >"$work/ZqUsb.inf"
(cd "$work" && wine Pendrel.exe </dev/null >/dev/null 2>&1 &)
wine "$programs/pendrel_poke.exe" wait </dev/null
shot "$out/pendrel-main.png"
wine "$programs/pendrel_poke.exe" about </dev/null
shot "$out/pendrel-about.png"
wine "$programs/pendrel_poke.exe" close </dev/null
quiet wineserver -k

#!/usr/bin/env bash
# udev_rules_cover_devdb.sh <devdb.xml> <rules>: every VID:PID of the database, and the
# J-Link ranges, has a uaccess rule on usb, hidraw and tty; the J-Link patterns admit
# nothing outside their ranges.
set -euo pipefail
db=$1; rules=$2
[ -s "$rules" ] || { echo "no rules file $rules"; exit 1; }
# Pairs of the database, comments dropped, one configuration tag per line.
pairs=$(perl -0777 -ne 's/<!--.*?-->//gs; while (/<configuration\b([^>]*)>/g) { my $t=$1;
  my ($v)=$t=~/\bvid="([0-9A-Fa-f]+)"/; my ($p)=$t=~/\bpid="([0-9A-Fa-f]+)"/;
  print lc("$v:$p"),"\n" }' "$db" | sort -u)
[ -n "$pairs" ] || { echo "no identities found in $db"; exit 1; }
fail=0
# Does a rule of subsystem $1 match vid $2 pid $3? udev patterns are shell globs.
covered() {
  local sub=$1 vid=$2 pid=$3 line v p
  while IFS= read -r line; do
    [[ $line == *"SUBSYSTEM==\"$sub\""* && $line == *'TAG+="uaccess"'* ]] || continue
    v=$(sed -nE 's/.*idVendor\}=="([^"]*)".*/\1/p' <<<"$line")
    p=$(sed -nE 's/.*idProduct\}=="([^"]*)".*/\1/p' <<<"$line")
    # shellcheck disable=SC2053
    [[ $vid == $v && $pid == $p ]] && return 0
  done <"$rules"
  return 1
}
check() {
  local want=$1 vid=$2 pid=$3 sub
  for sub in usb hidraw tty; do
    if covered "$sub" "$vid" "$pid"; then got=yes; else got=no; fi
    if [ "$got" != "$want" ]; then echo "$sub $vid:$pid: covered=$got, expected $want"; fail=1; fi
  done
}
n=0
for id in $pairs; do check yes "${id%:*}" "${id#*:}"; n=$((n+1)); done
for pid in 0101 0108 1001 100a 1010 102f; do check yes 1366 "$pid"; done
for pid in 0100 0109 1000 1030 10ff 0001; do check no 1366 "$pid"; done
check no 04b4 0000
[ $fail -eq 0 ] && echo "rules cover $n database identities and the J-Link ranges"
exit $fail

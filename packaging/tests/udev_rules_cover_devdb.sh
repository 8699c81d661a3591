#!/usr/bin/env bash
# udev_rules_cover_devdb.sh <devdb.xml> <rules>: every VID:PID of the database, and the
# J-Link ranges, has a uaccess rule on usb, hidraw and tty; the J-Link patterns admit
# nothing outside their ranges. udev matches values as shell globs; so does this check.
set -euo pipefail
exec perl -e '
use strict; use warnings;
my ($db, $rules) = @ARGV;
local $/;
open(my $d, "<", $db) or die "cannot read $db\n"; my $x = <$d>; close $d;
$x =~ s/<!--.*?-->//gs;
my %ids;
while ($x =~ /<configuration\b([^>]*)>/g) {
  my $t = $1; my ($v) = $t =~ /\bvid="([0-9A-Fa-f]+)"/; my ($p) = $t =~ /\bpid="([0-9A-Fa-f]+)"/;
  die "configuration without vid/pid: $t\n" unless defined $v && defined $p;
  $ids{lc "$v:$p"} = 1;
}
die "no identities in $db\n" unless %ids;
open(my $r, "<", $rules) or die "no rules file $rules\n"; my $text = <$r>; close $r;
my @rules;
for my $l (split /\n/, $text) {
  next unless $l =~ /SUBSYSTEM=="(\w+)"/; my $sub = $1;
  next unless $l =~ /TAG\+="uaccess"/;
  my ($v) = $l =~ /idVendor\}=="([^"]*)"/; my ($p) = $l =~ /idProduct\}=="([^"]*)"/;
  next unless defined $v && defined $p;
  push @rules, [$sub, glob2re($v), glob2re($p)];
}
sub glob2re { my $g = shift; $g =~ s/\*/.*/g; $g =~ s/\?/./g; return qr/^$g$/; }
sub covered { my ($sub, $v, $p) = @_;
  for (@rules) { return 1 if $_->[0] eq $sub && $v =~ $_->[1] && $p =~ $_->[2]; } return 0; }
my $fail = 0;
sub check { my ($want, $v, $p) = @_;
  for my $sub (qw(usb hidraw tty)) {
    my $got = covered($sub, $v, $p);
    if ($got != $want) { print "$sub $v:$p: covered=$got, expected $want\n"; $fail = 1; }
  } }
check(1, split /:/) for sort keys %ids;
check(1, "1366", $_) for qw(0101 0105 0108 1001 100a 1010 101f 102f);
check(0, "1366", $_) for qw(0100 0109 1000 1030 10ff 0001);
check(0, "04b4", "0000");
print "rules cover ", scalar(keys %ids), " database identities and the J-Link ranges\n" unless $fail;
exit $fail;
' "$@"

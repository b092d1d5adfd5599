#!/usr/bin/perl
# Writes a small country database: write_mmdb.pl OUT IP_VERSION NETWORK=CODE...
# CODE "-" stores a record without a country member, "." a country without iso_code.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($out, $ip_version, @entries) = @ARGV;
die "usage: $0 OUT 4|6 NETWORK=CODE...\n" unless $out && $ip_version;

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => $ip_version,
    record_size           => 24,
    database_type         => 'Test-Country',
    languages             => ['en'],
    description           => { en => 'test country database' },
    map_key_type_callback => sub {
        my $key = shift;
        return $key eq 'geoname_id' ? 'uint32' : $key =~ /^(country|continent|names|traits)$/ ? 'map' : 'utf8_string';
    },
    remove_reserved_networks => 0,
    alias_ipv6_to_ipv4       => ($ip_version == 6 ? 1 : 0),
);

for my $entry (@entries) {
    my ($network, $code) = split /=/, $entry, 2;
    my $record;
    if ($code eq '-') {
        $record = { continent => { code => 'XX' } };
    } elsif ($code eq '.') {
        $record = { country => { geoname_id => 1 } };
    } else {
        $record = { continent => { code => 'XX' }, country => { iso_code => $code, geoname_id => 1 } };
    }
    $tree->insert_network($network, $record);
}

open my $fh, '>:raw', $out or die "cannot write $out: $!\n";
$tree->write_tree($fh);
close $fh or die "cannot close $out: $!\n";

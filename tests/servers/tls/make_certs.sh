#!/usr/bin/env bash
# Makes a throw-away test CA and server certificates for one host, for TLS tests.
#   make_certs.sh OUTDIR HOST
# HOST is a dotted IPv4 address or a DNS name. All server certificates share server.key.
#   ca.pem          the test CA (trust this one)
#   server.pem      valid, issued by the test CA for HOST
#   expired.pem     issued by the test CA for HOST, expired in 2021
#   wronghost.pem   issued by the test CA for wrong-host.invalid only
#   selfsigned.pem  self-signed for HOST
#   untrusted.pem   issued for HOST by a second CA that nobody trusts (other-ca.pem)
set -euo pipefail
out=$1
host=$2
mkdir -p "$out"
cd "$out"

if [[ $host =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; then san="IP:$host"; else san="DNS:$host"; fi

newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }

makeca() { # name subject
  newkey "$1.key"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 30 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  mkdir -p "$1.db/new"
  : > "$1.db/index.txt"
  echo 1000 > "$1.db/serial"
  cat > "$1.cnf" <<CNF
[ ca ]
default_ca = this_ca
[ this_ca ]
dir = $1.db
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
default_md = sha256
policy = any
unique_subject = no
[ any ]
commonName = supplied
CNF
}

issue() { # ca name subjectAltName startdate enddate
  cat > "$2.ext" <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$3
EXT
  openssl req -new -key server.key -subj "/CN=${3#*:}" -out "$2.csr"
  openssl ca -batch -notext -config "$1.cnf" -cert "$1.pem" -keyfile "$1.key" -in "$2.csr" \
    -out "$2.pem" -startdate "$4" -enddate "$5" -extfile "$2.ext" 2>/dev/null
  rm -f "$2.csr" "$2.ext"
}

now=$(date -u +%Y%m%d%H%M%SZ -d '-1 hour')
later=$(date -u +%Y%m%d%H%M%SZ -d '+30 days')
makeca ca "Arvolin Test CA"
makeca other-ca "Arvolin Untrusted CA"
newkey server.key
issue ca server "$san" "$now" "$later"
issue ca expired "$san" 20200101000000Z 20210101000000Z
issue ca wronghost "DNS:wrong-host.invalid" "$now" "$later"
issue other-ca untrusted "$san" "$now" "$later"
openssl req -x509 -new -key server.key -out selfsigned.pem -days 30 -subj "/CN=$host" \
  -addext "subjectAltName=$san" -addext "extendedKeyUsage=serverAuth"

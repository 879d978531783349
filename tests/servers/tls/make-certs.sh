#!/usr/bin/env bash
# Makes the certificates that TLS tests use, in OUTDIR:
#   ca.pem              test CA (give it to the client as its extra trust anchor)
#   server.{pem,key}    leaf signed by the CA for localhost, 127.0.0.1 and any extra names
#   expired.{pem,key}   the same names, signed by the CA, valid only in 2020
#   selfsigned.{pem,key} self-signed leaf for the same names
#   wronghost.{pem,key} leaf signed by the CA for wrong-host.invalid only
#   untrusted.{pem,key} leaf for the same names signed by a CA the client does not know
# Usage: make-certs.sh OUTDIR [SAN ...]   e.g. make-certs.sh /tmp/certs IP:127.3.4.5 DNS:mail.test
set -euo pipefail
out=$1
shift
mkdir -p "$out"
cd "$out"

san="DNS:localhost,IP:127.0.0.1"
for extra in "$@"; do san="$san,$extra"; done

newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }

# A minimal CA database for "openssl ca", which can set any validity period.
make_ca() {  # name subject
  local name=$1
  mkdir -p "$name.db"
  : > "$name.db/index.txt"
  echo 1000 > "$name.db/serial"
  newkey "$name.key"
  openssl req -x509 -new -key "$name.key" -subj "$2" -days 3650 -out "$name.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash"
  cat > "$name.cnf" <<CNF
[ca]
default_ca = this
[this]
dir = $PWD/$name.db
database = \$dir/index.txt
serial = \$dir/serial
new_certs_dir = \$dir
certificate = $PWD/$name.pem
private_key = $PWD/$name.key
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
CNF
}

sign() {  # ca leaf names startdate enddate
  local ca=$1 leaf=$2 names=$3
  newkey "$leaf.key"
  openssl req -new -key "$leaf.key" -subj "/CN=${names%%,*}" -out "$leaf.csr" 2>/dev/null
  cat > "$leaf.ext" <<EXT
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = $names
authorityKeyIdentifier = keyid
EXT
  openssl ca -batch -notext -config "$ca.cnf" -in "$leaf.csr" -out "$leaf.pem" \
    -startdate "$4" -enddate "$5" -extfile "$leaf.ext" 2>/dev/null
  rm -f "$leaf.csr" "$leaf.ext"
}

now=$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)
later=$(date -u -d '+30 days' +%Y%m%d%H%M%SZ)

make_ca ca "/CN=Arvolin Test CA"
make_ca otherca "/CN=Arvolin Unknown CA"
sign ca server "$san" "$now" "$later"
sign ca expired "$san" 20200101000000Z 20200102000000Z
sign ca wronghost "DNS:wrong-host.invalid" "$now" "$later"
sign otherca untrusted "$san" "$now" "$later"

newkey selfsigned.key
openssl req -x509 -new -key selfsigned.key -subj "/CN=localhost" -days 30 -out selfsigned.pem \
  -addext "basicConstraints=CA:FALSE" -addext "subjectAltName=$san" \
  -addext "extendedKeyUsage=serverAuth"

rm -rf otherca.key otherca.db ca.db otherca.cnf ca.cnf
chmod 600 ./*.key

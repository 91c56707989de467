#!/bin/sh
# Remakes the TLS fixtures of http_client_test.cpp: a self-signed certificate
# for 127.0.0.1 (its own authority), valid from 2000 to 2120 so that no test
# machine's clock falls outside it. Needs openssl.
set -eu
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/index.txt"
cat > "$work/ca.cnf" <<CNF
[ca]
default_ca = fixture
[fixture]
database = $work/index.txt
new_certs_dir = $work
serial = $work/serial
default_md = sha256
policy = anything
copy_extensions = none
x509_extensions = leaf
[anything]
commonName = supplied
[leaf]
subjectAltName = IP:127.0.0.1
basicConstraints = critical,CA:TRUE
keyUsage = critical,digitalSignature,keyCertSign
CNF
echo 01 > "$work/serial"
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout localhost.key -out "$work/req.csr" -subj "/CN=127.0.0.1"
openssl ca -batch -config "$work/ca.cnf" -selfsign -keyfile localhost.key -in "$work/req.csr" \
  -startdate 20000101000000Z -enddate 21200101000000Z -notext -out localhost.crt

#!/bin/sh
# Makes the devserver's test CA and certificates in $1: a CA, a server certificate for 127.0.0.1
# and localhost signed by it, and three the clients must refuse (self-signed, expired, wrong host).
set -eu
out=$1
mkdir -p "$out"
cd "$out"
rm -rf ca-db && mkdir ca-db && : > ca-db/index.txt && echo 1000 > ca-db/serial
quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; "$@"; }; }

quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
  -subj "/CN=Kestrun Test CA" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

cat > ca.cnf <<CNF
[ca]
default_ca = test_ca
[test_ca]
dir = ca-db
database = ca-db/index.txt
serial = ca-db/serial
new_certs_dir = ca-db
certificate = ca.pem
private_key = ca.key
default_md = sha256
policy = any
unique_subject = no
copy_extensions = copy
[any]
commonName = supplied
[leaf]
basicConstraints = CA:FALSE
keyUsage = digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
CNF

# issue <name> <subject alt names> <validity args...>
issue() {
  name=$1 san=$2
  shift 2
  quiet openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$name" -addext "subjectAltName=$san"
  quiet openssl ca -batch -config ca.cnf -extensions leaf -in "$name.csr" -out "$name.pem" -notext "$@"
  rm -f "$name.csr"
}
issue server "IP:127.0.0.1,DNS:localhost" -days 3650
issue wrong_host "DNS:wrong-host.invalid" -days 3650
issue expired "IP:127.0.0.1,DNS:localhost" -startdate 20200101000000Z -enddate 20210101000000Z

quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout self_signed.key -out self_signed.pem -days 3650 \
  -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1,DNS:localhost"
rm -rf ca-db ca.cnf

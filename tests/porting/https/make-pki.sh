#!/bin/sh
# Makes the certificates of the HTTPS tests in folder $1 with the openssl
# command line (EC P-256 keys: quick to make):
#   ca.pem                  the CA the client trusts
#   good.pem/.key           localhost and 127.0.0.1, signed by the CA
#   expired.pem/.key        the same names, signed by the CA, expired in 2020
#   otherhost.pem/.key      signed by the CA for another name only
#   selfsigned.pem/.key     localhost and 127.0.0.1, signing itself
#   unknownca.pem/.key      localhost and 127.0.0.1, signed by a CA nobody trusts
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
names='subjectAltName=DNS:localhost,IP:127.0.0.1'

ca() {  # name
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 30 -subj "/CN=$1 test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
# leaf <name> <ca> <subjectAltName> [openssl ca dates...]
leaf() {
  name=$1 issuer=$2 san=$3
  shift 3
  key "$name.key"
  openssl req -new -key "$name.key" -out "$name.csr" -subj "/CN=$name"
  mkdir -p "db-$name"
  : > "db-$name/index.txt"
  cat > "db-$name/ca.cnf" <<CNF
[ca]
default_ca = own
[own]
database = db-$name/index.txt
new_certs_dir = db-$name
serial = db-$name/serial
default_md = sha256
policy = any
copy_extensions = none
x509_extensions = leaf
[any]
commonName = supplied
[leaf]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
extendedKeyUsage = serverAuth
$san
CNF
  openssl rand -hex 8 > "db-$name/serial"
  openssl ca -batch -notext -config "db-$name/ca.cnf" -cert "$issuer.pem" -keyfile "$issuer.key" \
    -in "$name.csr" -out "$name.pem" "$@" 2>/dev/null
}

ca ca
ca stranger
leaf good ca "$names" -days 30
leaf expired ca "$names" -startdate 20200101000000Z -enddate 20200201000000Z
leaf otherhost ca 'subjectAltName=DNS:other.example' -days 30
leaf unknownca stranger "$names" -days 30
key selfsigned.key
openssl req -x509 -new -key selfsigned.key -out selfsigned.pem -days 30 -subj /CN=localhost -addext "$names"

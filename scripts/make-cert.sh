#!/usr/bin/env bash
# make-cert.sh DIR [NAME]: makes a self-signed demo certificate and private key for localhost,
# DIR/NAME.crt and DIR/NAME.key (NAME defaults to brisa-demo). Keeps both when they exist already.
set -euo pipefail
dir="${1:?usage: make-cert.sh DIR [NAME]}"
name="${2:-brisa-demo}"
crt="$dir/$name.crt"
key="$dir/$name.key"
mkdir -p "$dir"
if [ -s "$crt" ] && [ -s "$key" ]; then
  exit 0
fi
umask 077
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 825 \
  -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$key.tmp" -out "$crt.tmp" 2>/dev/null
mv "$key.tmp" "$key"
mv "$crt.tmp" "$crt"
chmod 644 "$crt"

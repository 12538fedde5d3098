#!/usr/bin/env bash
# Makes the local test server's self-signed certificate for 127.0.0.1:
# <dir>/server.crt and <dir>/server.key. The tests trust it; nothing else does.
set -euo pipefail
dir=$1
mkdir -p "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -sha256 \
  -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
  -keyout "$dir/server.key.tmp" -out "$dir/server.crt.tmp" 2>/dev/null
mv "$dir/server.key.tmp" "$dir/server.key"
mv "$dir/server.crt.tmp" "$dir/server.crt"

#!/usr/bin/env bash
# The S3-compatible peer: s3rver over HTTPS on a loopback port, with a CA and a server
# certificate made for this run. The certificate names the public S3 host names of the test
# region, so the adaptor keeps its production URLs and only connects to 127.0.0.1.
# "start STATE" prints the export lines; "stop STATE" ends it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
action=${1:?start or stop}
state=${2:?state directory}/s3rver
region=eu-central-1
bucket=vaultmere-test

case "$action" in
  stop)
    if [ -f "$state/pid" ]; then kill "$(cat "$state/pid")" 2>/dev/null || true; rm -f "$state/pid"; fi
    exit 0 ;;
  start) ;;
  *) echo "s3rver.sh: unknown action $action" >&2; exit 2 ;;
esac

if [ ! -d "$root/tests/peers/node_modules/s3rver" ]; then
  echo "s3rver.sh: tests/peers/node_modules is missing; run scripts/bootstrap" >&2
  exit 1
fi
if [ -f "$state/pid" ]; then kill "$(cat "$state/pid")" 2>/dev/null || true; fi
rm -rf "$state"
mkdir -p "$state/data"
{
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Vaultmere test S3 CA" \
    -keyout "$state/ca.key" -out "$state/ca.pem"
  openssl req -newkey rsa:2048 -nodes -subj "/CN=s3.$region.amazonaws.com" \
    -keyout "$state/server.key" -out "$state/server.csr"
  printf 'subjectAltName=DNS:*.s3.%s.amazonaws.com,DNS:s3.%s.amazonaws.com,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    "$region" "$region" > "$state/server.ext"
  openssl x509 -req -in "$state/server.csr" -CA "$state/ca.pem" -CAkey "$state/ca.key" \
    -CAcreateserial -days 2 -extfile "$state/server.ext" -out "$state/server.pem"
} >"$state/openssl.log" 2>&1

# s3rver encrypts list continuation tokens with a cipher that OpenSSL 3 keeps in its legacy
# provider.
nohup node --openssl-legacy-provider "$root/tests/peers/s3rver-peer.js" "$state/data" "$state/server.key" "$state/server.pem" \
  "$state/port" "$bucket" >"$state/s3rver.log" 2>&1 &
echo $! >"$state/pid"
for _ in $(seq 1 100); do
  [ -s "$state/port" ] && break
  kill -0 "$(cat "$state/pid")" 2>/dev/null || { cat "$state/s3rver.log" >&2; exit 1; }
  sleep 0.1
done
[ -s "$state/port" ] || { echo "s3rver.sh: s3rver did not start" >&2; exit 1; }
port=$(cat "$state/port")

echo "export VAULTMERE_S3_ENDPOINT=https://127.0.0.1:$port"
echo "export VAULTMERE_S3_PORT=$port"
echo "export VAULTMERE_S3_CA_FILE=$state/ca.pem"
echo "export VAULTMERE_S3_CERT_FILE=$state/server.pem"
echo "export VAULTMERE_S3_KEY_FILE=$state/server.key"
echo "export VAULTMERE_S3_ACCESS_KEY=S3RVER"
echo "export VAULTMERE_S3_SECRET=S3RVER"
echo "export VAULTMERE_S3_REGION=$region"
echo "export VAULTMERE_S3_BUCKET=$bucket"

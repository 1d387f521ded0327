#!/usr/bin/env bash
# Signs an update manifest for release, in one command:
#   sign-update-manifest.sh KEY.pem version.json   writes "signature" into version.json
#   sign-update-manifest.sh --new-key KEY.pem      makes a new Ed25519 key (mode 0600)
#   sign-update-manifest.sh --public-key KEY.pem   prints the public key for the build:
#       cmake -DTESSARO_UPDATE_PUBLIC_KEY=<those 64 hex digits> ...
# The signature covers the manifest without its "signature", keys sorted,
# no spaces, UTF-8: the text the program checks. Needs openssl and python3.
set -euo pipefail

public_key_hex() {
  # The raw key is the last 32 bytes of the DER public key.
  openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n'
  echo
}

case "${1:-}" in
  --new-key)
    [ $# -eq 2 ] || { echo "uso: $0 --new-key KEY.pem" >&2; exit 2; }
    [ ! -e "$2" ] || { echo "sign-update-manifest: $2 esiste già" >&2; exit 1; }
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$2")
    public_key_hex "$2"
    exit 0 ;;
  --public-key)
    [ $# -eq 2 ] || { echo "uso: $0 --public-key KEY.pem" >&2; exit 2; }
    public_key_hex "$2"
    exit 0 ;;
esac
[ $# -eq 2 ] || { echo "uso: $0 KEY.pem version.json | --new-key KEY.pem | --public-key KEY.pem" >&2; exit 2; }
key=$1 manifest=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$manifest" "$work/canonical" <<'PY'
import json, sys
with open(sys.argv[1], encoding="utf-8-sig") as f:
    manifest = json.load(f)
if not isinstance(manifest, dict):
    sys.exit("sign-update-manifest: the manifest is not a JSON object")
manifest.pop("signature", None)
with open(sys.argv[2], "w", encoding="utf-8") as f:
    f.write(json.dumps(manifest, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
PY
openssl pkeyutl -sign -rawin -inkey "$key" -in "$work/canonical" -out "$work/signature"
python3 - "$manifest" "$work/signature" <<'PY'
import base64, json, sys
with open(sys.argv[1], encoding="utf-8-sig") as f:
    manifest = json.load(f)
with open(sys.argv[2], "rb") as f:
    manifest["signature"] = base64.b64encode(f.read()).decode("ascii")
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump(manifest, f, indent=2, ensure_ascii=False)
    f.write("\n")
PY
echo "sign-update-manifest: $manifest firmato"

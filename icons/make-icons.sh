#!/bin/sh
# Renders the application icons (from icons/icon.svg) and the brand PNG (from
# web/public/brand/tavrin-vertical.svg). The outputs are kept in the tree; run
# this again after changing either source.
#
# Needs ImageMagick's /usr/bin/convert with its SVG reader (rsvg-convert,
# Debian package librsvg2-bin) and python3 for the ICNS container.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
convert=/usr/bin/convert

command -v rsvg-convert >/dev/null 2>&1 || {
  echo "make-icons.sh: rsvg-convert not found (install librsvg2-bin)" >&2
  exit 1
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# png IN OUT [OPTION...]: writes IN as a 32-bit PNG without time stamps or
# other metadata, so that the same source gives the same bytes.
png() {
  in=$1 out=$2
  shift 2
  "$convert" -background none "$in" "$@" -strip -define png:exclude-chunks=date,time PNG32:"$out"
}

png "$here/icon.svg" "$tmp/master.png" -resize 1024x1024
for size in 16 24 32 48 64 128 256 512 1024; do
  png "$tmp/master.png" "$tmp/$size.png" -resize "${size}x${size}"
done

cp "$tmp/32.png" "$here/32x32.png"
cp "$tmp/128.png" "$here/128x128.png"
cp "$tmp/256.png" "$here/128x128@2x.png"

# Windows icon with the usual sizes.
"$convert" "$tmp/16.png" "$tmp/24.png" "$tmp/32.png" "$tmp/48.png" "$tmp/64.png" \
  "$tmp/128.png" "$tmp/256.png" "$here/icon.ico"

# Default window icon: raw 32 x 32 RGBA, straight alpha, rows top to bottom.
"$convert" "$tmp/32.png" -depth 8 RGBA:"$here/32x32.rgba"
bytes=$(wc -c <"$here/32x32.rgba")
[ "$bytes" -eq 4096 ] || { echo "make-icons.sh: 32x32.rgba has $bytes bytes" >&2; exit 1; }

# macOS icon: an ICNS container of PNG images ("icns", total length, then
# type + length + data per image; lengths big-endian and including headers).
python3 - "$tmp" "$here/icon.icns" <<'PY'
import struct, sys
tmp, out = sys.argv[1], sys.argv[2]
kinds = [(b"icp4", 16), (b"icp5", 32), (b"icp6", 64), (b"ic07", 128),
         (b"ic08", 256), (b"ic09", 512), (b"ic10", 1024)]
body = b""
for kind, size in kinds:
    data = open(f"{tmp}/{size}.png", "rb").read()
    body += kind + struct.pack(">I", 8 + len(data)) + data
open(out, "wb").write(b"icns" + struct.pack(">I", 8 + len(body)) + body)
PY

png "$root/web/public/brand/tavrin-vertical.svg" "$root/web/public/brand/tavrin-vertical.png" \
  -resize 1024x1024

echo "make-icons.sh: icons written to $here"

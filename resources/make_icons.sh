#!/usr/bin/env bash
# Draws the application icon (a dark rounded square with a green "V" mark) at
# 256 px with ImageMagick and scales it to the hicolor sizes. The PNGs are
# committed; run this again only to change the artwork.
set -euo pipefail
cd "$(dirname "$0")"
name=app.vantrel.Vantrel
big=$(mktemp --suffix=.png)
trap 'rm -f "$big"' EXIT
convert -size 256x256 xc:none \
  -fill '#151515' -stroke '#2b2b2b' -strokewidth 4 -draw 'roundrectangle 10,10 245,245 44,44' \
  -stroke none -fill '#8EC641' -draw 'polygon 58,64 100,64 128,160 156,64 198,64 148,196 108,196' \
  "$big"
for size in 16 24 32 48 64 128 256; do
  mkdir -p "icons/hicolor/${size}x${size}/apps"
  convert "$big" -resize "${size}x${size}" -strip "PNG32:icons/hicolor/${size}x${size}/apps/${name}.png"
done

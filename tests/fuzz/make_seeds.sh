#!/bin/sh
# Seeds for the sparse, GPT and oemvars fuzz targets, made by the peer tools (img2simg,
# sgdisk) where they are installed. Usage: make_seeds.sh <output directory> <source dir>
set -e
out=$1
src=$2
mkdir -p "$out/sparse" "$out/gpt" "$out/oemvars" "$out/esp"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A sparse image: data, a run of zeros (don't care), a filled run and more data.
if command -v img2simg >/dev/null 2>&1; then
  head -c 8192 /dev/urandom > "$work/raw"
  head -c 16384 /dev/zero >> "$work/raw"
  printf '\252\252\252\252%.0s' $(seq 1 1024) >> "$work/raw"
  head -c 4096 /dev/urandom >> "$work/raw"
  img2simg "$work/raw" "$out/sparse/image.simg" 4096 >/dev/null
fi

# A GPT disk of 256 blocks with two partitions, behind a flags byte of 0 (as read) and
# of 0x10 (with a range swap), and a partition list in the "gpt binary" form behind a
# flags byte of 4 (a 4 MiB disk).
if command -v sgdisk >/dev/null 2>&1; then
  head -c 131072 /dev/zero > "$work/disk"
  sgdisk -a 1 -n 1:34:99 -c 1:boot_a -t 1:8300 -n 2:100:199 -c 2:system_a -t 2:8300 \
    "$work/disk" >/dev/null
  { printf '\000'; cat "$work/disk"; } > "$out/gpt/disk.img"
  { printf '\020'; cat "$work/disk"; } > "$out/gpt/disk-swap.img"
  # sgdisk's backup file of that disk (a second header block before the entry array),
  # behind a flags byte of 4: flashed onto a 4 MiB disk.
  sgdisk --backup="$work/backup" "$work/disk" >/dev/null
  { printf '\004'; cat "$work/backup"; } > "$out/gpt/backup.img"
fi
# Magic 0x6A8B0DA1, start LBA 0, two descriptions: 1 MiB "boot_a" and the rest "data".
desc() {
  printf "$1"
  printf '%s' "$2" | sed 's/./&\n/g' | while IFS= read -r c; do
    [ -n "$c" ] && printf '%s\000' "$c"
  done
  pad=$((72 - 2 * ${#2}))
  head -c $pad /dev/zero
  printf '\257\075\306\017\203\204\162\107\216\171\075\151\330\107\175\344'
  printf '\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020'
}
{
  printf '\004\241\015\213\152\000\000\000\000\002\000\000\000'
  desc '\001\000\000\000' boot_a
  desc '\377\377\377\377' data
} > "$out/gpt/list.bin"

cp "$src/oemvars_seed.txt" "$out/oemvars/"

# A boot-loader manifest behind a byte of 0, and an ESP path in UTF-16LE behind a byte of 1.
{
  printf '\000'
  printf 'Android-QX=\\EFI\\BOOT\\bootx64.efi\n\n  Shell=\\EFI\\tools\\shell.efi;-nostartup\n'
} > "$out/esp/manifest.txt"
{
  printf '\001'
  printf 'EFI/BOOT/x.efi' | sed 's/./&\n/g' | while IFS= read -r c; do
    [ -n "$c" ] && printf '%s\000' "$c"
  done
} > "$out/esp/path.bin"

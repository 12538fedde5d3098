#!/usr/bin/env bash
# Seeds for the fuzz targets made by real tools: small volumes and tables
# (mkfs.fat, mtools, mkfs.exfat, mkntfs, ntfscp, sfdisk, sgdisk), FAT
# directories as Sleuth Kit's icat reads them, a file of
# each carving format (ImageMagick, Ghostscript, ffmpeg, zip, tar, gsf, the
# EFI boot program as a PE image) and Office
# packages (python3's zipfile). Usage: make_seeds.sh OUTDIR; it writes
# OUTDIR/<target>/<seed>. Disk targets take the piece format of
# disk_entry.h: every non-zero 512-byte unit of an image, in its place.
set -euo pipefail
out=$(realpath -m "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=1700000000 TZ=UTC MTOOLS_SKIP_CHECK=1
im=convert
[ -x /usr/bin/convert ] && im=/usr/bin/convert
rm -rf "$out"
mkdir -p "$out"/{mbr,gpt,boot_sector,fat_dir,fat_entries,ntfs_volume,unformat,lost_parts,carve,preview,office}
cd "$work"

pieces() { # image seed
  python3 - "$1" "$2" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
units = len(data) // 512
out = bytearray(struct.pack('<I', units))
def unit(n):
    return data[n * 512:(n + 1) * 512]
def fill(n):  # the byte a unit is made of, None when it is not uniform
    b = unit(n)
    return b[0] if b.count(b[0]) == 512 else None
u = 0
while u < units:
    f = fill(u)
    start = u
    if f == 0:
        u += 1
        continue
    if f is not None:  # a run of one byte (a fresh $LogFile) is one fill piece
        while u < units and u - start < 0x7FFF and fill(u) == f:
            u += 1
        out += struct.pack('<IHB', start, 0x8000 | (u - start), f)
        continue
    while u < units and u - start < 0x7FFF and fill(u) is None:
        u += 1
    out += struct.pack('<IH', start, u - start) + data[start * 512:u * 512]
open(sys.argv[2], 'wb').write(out)
PY
}

text() { # file lines...
  local f=$1; shift
  printf '%s\n' "$@" >"$f"
}

# Files to store in the volumes.
text a.txt "a small text file" "second line"
$im -size 40x30 gradient:red-blue b.jpg
seq 1 3000 >c.log
text "long file name.txt" "long name"

fat() { # image size_kib bits label
  rm -f "$1"
  mkfs.fat -C -F "$3" -s 1 -n "$4" -i 4b560001 "$1" "$2" >/dev/null
  mmd -i "$1" ::DIR ::DIR/SUB ::RECYCLER
  mcopy -i "$1" a.txt b.jpg ::
  mcopy -i "$1" c.log "long file name.txt" ::DIR/SUB
  mcopy -i "$1" a.txt ::RECYCLER/Dc1.txt
  mdel -i "$1" ::a.txt
}
fat fat12.img 1024 12 FUZZ12
fat fat16.img 8192 16 FUZZ16
fat fat32.img 34000 32 FUZZ32

ntfs() { # image size_mib label
  rm -f "$1"
  truncate -s "$2M" "$1"
  mkntfs -F -Q -q -s 512 -L "$3" "$1" >/dev/null 2>&1
  ntfscp -f "$1" a.txt a.txt >/dev/null 2>&1
  ntfscp -f "$1" c.log c.log >/dev/null 2>&1
  ntfscp -f "$1" b.jpg "pic tüm.jpg" >/dev/null 2>&1
}
ntfs ntfs.img 8 FUZZNTFS
rm -f exfat.img && truncate -s 8M exfat.img && mkfs.exfat -L FUZZEX exfat.img >/dev/null

for f in fat12 fat16 fat32 ntfs exfat; do
  pieces $f.img $out/boot_sector/$f
done
for f in fat12 fat16 fat32; do pieces $f.img $out/fat_dir/$f; done

# The directory walk's core takes a directory's bytes as Sleuth Kit's icat
# reads them (the root is inode 2), after one byte that says how to read
# them (see RunFatDirItems): 0x01 a whole directory in one unit (the fixed
# root of FAT12/16), 0x51 one in 512-byte clusters, 0x53 the same in the
# recycle bin, 0x50 bytes found by a search. A copy of the FAT32 volume
# loses a long-named file and a folder, so deleted entries are there too.
cp fat32.img fat32_deleted.img
mdel -i fat32_deleted.img "::DIR/SUB/long file name.txt"
mdeltree -i fat32_deleted.img ::RECYCLER
dir_seed() { # image path flags seed
  local inode=2
  [ "$2" = / ] || inode=$(ifind -n "$2" "$1")
  { printf "$3"; icat "$1" "$inode"; } >"$out/fat_entries/$4"
}
dir_seed fat12.img / '\001' fat12_root
dir_seed fat16.img / '\001' fat16_root
dir_seed fat16.img DIR/SUB '\121' fat16_sub
dir_seed fat16.img RECYCLER '\123' fat16_recycler
dir_seed fat32.img / '\121' fat32_root
dir_seed fat32_deleted.img / '\121' fat32_deleted_root
dir_seed fat32_deleted.img DIR/SUB '\121' fat32_deleted_sub
dir_seed fat32_deleted.img DIR/SUB '\120' fat32_deleted_sub_search
pieces ntfs.img $out/ntfs_volume/ntfs

# Formatted again over their files: what the unformat search is for.
cp fat16.img fat16_formatted.img && mkfs.fat -F 16 -s 1 -n AGAIN fat16_formatted.img >/dev/null
cp ntfs.img ntfs_formatted.img && mkntfs -F -Q -q -s 512 -L AGAIN ntfs_formatted.img >/dev/null 2>&1
pieces fat16_formatted.img $out/unformat/fat16
pieces ntfs_formatted.img $out/unformat/ntfs

# Tables: an MBR with an extended chain of three logical partitions, and a GPT.
truncate -s 64M mbr.img
sfdisk -q mbr.img <<'T'
label: dos
start=2048, size=8192, type=6, bootable
start=10240, size=16384, type=7
start=26624, size=34816, type=f
start=28672, size=8192, type=c
start=38912, size=8192, type=83
start=49152, size=8192, type=b
T
dd if=fat16.img of=mbr.img bs=512 seek=2048 conv=notrunc status=none
dd if=ntfs.img of=mbr.img bs=512 seek=10240 count=8192 conv=notrunc status=none
pieces mbr.img $out/mbr/mbr
truncate -s 64M gpt.img
sgdisk -o -U 4b560000-0000-4000-8000-000000000001 \
  -n 1:2048:+4M -t 1:ef00 -c 1:EFI -u 1:4b560000-0000-4000-8000-000000000002 \
  -n 2:0:+8M -t 2:0700 -c 2:"数据" -u 2:4b560000-0000-4000-8000-000000000003 \
  -n 3:0:+16M -t 3:8300 -c 3:linux -u 3:4b560000-0000-4000-8000-000000000004 gpt.img >/dev/null
dd if=fat12.img of=gpt.img bs=512 seek=2048 conv=notrunc status=none
pieces gpt.img $out/gpt/gpt

# Partitions whose table is gone: the lost-partition search finds them by
# their boot sectors (and the FAT32 one by its backup as well).
truncate -s 16M lost.img
dd if=fat12.img of=lost.img bs=512 seek=2048 conv=notrunc status=none
dd if=ntfs.img of=lost.img bs=512 seek=6144 count=16384 conv=notrunc status=none 2>/dev/null || true
pieces lost.img $out/lost_parts/fat12_ntfs
truncate -s 16M lost32.img
dd if=fat16.img of=lost32.img bs=512 seek=63 conv=notrunc status=none
pieces lost32.img $out/lost_parts/fat16

# One file of each carving format the tools can write.
$im -size 64x48 plasma:fractal -seed 1 c.ppm 2>/dev/null || $im -size 64x48 gradient:green-yellow c.ppm
for fmt in jpg png gif bmp tif ico pcx psd; do $im c.ppm "$out/carve/c.$fmt"; done
$im c.ppm -quality 80 -interlace JPEG $out/carve/progressive.jpg
gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile=$out/carve/c.pdf -c "/Helvetica findfont 12 scalefont setfont 72 720 moveto (fuzz seed) show showpage"
gs -q -dNOPAUSE -dBATCH -sDEVICE=ps2write -sOutputFile=$out/carve/c.ps -c "72 720 moveto 100 100 rlineto stroke showpage"
zip -q -X $out/carve/c.zip a.txt c.log
tar --mtime=@1700000000 -cf $out/carve/c.tar a.txt c.log
av() { ffmpeg -loglevel error -nostdin -y -f lavfi -i testsrc=size=64x48:rate=25 -f lavfi -i sine=frequency=440 -t 0.5 "$@"; }
au() { ffmpeg -loglevel error -nostdin -y -f lavfi -i sine=frequency=440 -t 0.3 "$@"; }
au -b:a 32k $out/carve/c.mp3
au $out/carve/c.wav
av -c:v mpeg4 -c:a mp2 $out/carve/c.avi
av -c:v mpeg1video -c:a mp2 -f mpeg $out/carve/c.mpg
av -c:v mpeg4 -c:a aac $out/carve/c.mp4
av -c:v mpeg4 -c:a aac $out/carve/c.mov
av -c:v mpeg4 -c:a mp2 $out/carve/c.mkv
av -c:v flv1 -c:a mp3 -ar 22050 $out/carve/c.flv
av -c:v wmv2 -c:a wmav2 $out/carve/c.wmv
av -c:v flv1 -an -f swf $out/carve/c.swf
au -c:a ac3 -f rm $out/carve/c.rm
printf '{\\rtf1\\ansi fuzz seed}\n' >$out/carve/c.rtf
printf '<?xml version="1.0"?>\n<root><item>fuzz</item></root>\n' >$out/carve/c.xml
printf '<!DOCTYPE html>\n<html><body><p>fuzz seed</p></body></html>\n' >$out/carve/c.html
printf '#!/bin/sh\necho fuzz seed\n' >$out/carve/c.sh
seq 1 200 >$out/carve/c.txt
# A compound document of two streams (one in the mini stream), and a PE image:
# the boot manager's EFI program, the one Debian ships.
head -c 3000 < <(yes 'a stream of the compound document') >s1
head -c 9000 < <(yes 'a larger stream in regular sectors') >s2
gsf createole $out/carve/c.doc s1 s2 >/dev/null 2>&1
cp /usr/lib/systemd/boot/efi/systemd-bootx64.efi $out/carve/c.exe

# The preview: the first byte picks the kind (0 ZIP, 1 RAR, 2 PDF, 3 text).
{ printf '\000'; cat $out/carve/c.zip; } >$out/preview/zip
{ printf '\002'; cat $out/carve/c.pdf; } >$out/preview/pdf
{ printf '\003'; cat a.txt; } >$out/preview/txt

# Office packages, written member by member as the formats lay them out.
python3 - "$out/office" <<'PY'
import sys, zipfile, os
d = sys.argv[1]
W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
def pack(name, members):
    with zipfile.ZipFile(os.path.join(d, name), 'w', zipfile.ZIP_DEFLATED) as z:
        for m, text in members:
            z.writestr(zipfile.ZipInfo(m, (2023, 11, 14, 22, 13, 20)), text)
ct = '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>'
pack('docx', [('[Content_Types].xml', ct), ('word/document.xml',
     '<?xml version="1.0"?><w:document %s><w:body><w:p><w:r><w:t>Hello &amp; caf\u00e9</w:t></w:r>'
     '<w:r><w:tab/><w:t>\u4e2d\u6587</w:t></w:r></w:p></w:body></w:document>' % W)])
S = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
pack('xlsx', [('[Content_Types].xml', ct),
     ('xl/sharedStrings.xml', '<?xml version="1.0"?><sst %s><si><t>Name</t></si><si><t>\u6570\u91cf</t></si></sst>' % S),
     ('xl/worksheets/sheet1.xml', '<?xml version="1.0"?><worksheet %s><sheetData><row><c t="s"><v>0</v></c>'
      '<c t="s"><v>1</v></c><c><v>42</v></c></row></sheetData></worksheet>' % S)])
A = 'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"'
pack('pptx', [('[Content_Types].xml', ct)] + [('ppt/slides/slide%d.xml' % n,
     '<?xml version="1.0"?><p:sld %s xmlns:p="p"><a:p><a:r><a:t>slide %d</a:t></a:r></a:p></p:sld>' % (A, n))
     for n in (2, 1, 10)])
PY
cp $out/carve/c.doc $out/office/doc
touch "$out/.made"

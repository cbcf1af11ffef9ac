#!/usr/bin/env python3
"""Writes the decoder's small sample files with Debian's python3-pil. Run once by hand; the files are
committed and the tests need no Python.

    /usr/bin/python3 common/tests/imaging/tools/make_fixtures.py common/tests/imaging/fixtures
"""
import os
import sys

from PIL import Image


def main(out):
    os.makedirs(out, exist_ok=True)
    # Two frames: red, then blue. Only the first may be read.
    frames = [Image.new("RGB", (4, 3), (255, 0, 0)), Image.new("RGB", (4, 3), (0, 0, 255))]
    frames[0].save(os.path.join(out, "anim.gif"), save_all=True, append_images=frames[1:], duration=100)
    # Stored 4 wide and 2 tall, left half black; EXIF orientation 6 asks viewers to rotate it.
    img = Image.new("RGB", (4, 2), (255, 255, 255))
    img.paste((0, 0, 0), (0, 0, 2, 2))
    exif = Image.Exif()
    exif[0x0112] = 6
    img.save(os.path.join(out, "exif_rotated.jpg"), quality=95, exif=exif)
    # A palette GIF whose index 1 is transparent, interlaced, and its colours as Pillow reads them.
    pal = Image.new("P", (9, 7))
    pal.putpalette([10, 20, 30, 200, 100, 50, 90, 90, 250] + [0] * 759)
    pal.putdata([(x + y) % 3 for y in range(7) for x in range(9)])
    pal.save(os.path.join(out, "transparent.gif"), transparency=1, interlace=True)
    with Image.open(os.path.join(out, "transparent.gif")) as opened:
        opened.convert("RGB").save(os.path.join(out, "transparent.png"))
    # 16-bit grey levels 0, 1000, 40000, 65535.
    grey16 = Image.new("I;16", (4, 1))
    grey16.putdata([0, 1000, 40000, 65535])
    grey16.save(os.path.join(out, "grey16.png"))
    # BMP flavours with the same 5 x 3 colour picture.
    rgb = Image.new("RGB", (5, 3))
    rgb.putdata([(i * 40 % 256, i * 90 % 256, i * 150 % 256) for i in range(15)])
    rgb.save(os.path.join(out, "rgb24.bmp"))
    rgb.save(os.path.join(out, "rgb.png"))
    rgb.quantize(8).save(os.path.join(out, "palette8.bmp"))
    rgb.quantize(8).convert("RGB").save(os.path.join(out, "palette8.png"))
    rgb.convert("1").save(os.path.join(out, "mono.bmp"))
    rgb.convert("1").convert("RGB").save(os.path.join(out, "mono.png"))


if __name__ == "__main__":
    main(sys.argv[1])

#!/usr/bin/env python3
"""Writes the golden pictures that pin the matcher's imaging primitives.

Run once by hand with Debian's python3-pil (9.4) as the reference; the outputs are committed and the
tests never need Python. Inputs are computed by `pattern`, which test_imaging_golden.cpp repeats exactly,
so only the small outputs (and the three PNG inputs of the greyscale cases) are stored.

    /usr/bin/python3 engine/tests/panel_match/tools/make_goldens.py engine/tests/panel_match/fixtures/golden
"""
import os
import sys

from PIL import Image, ImageFilter


def pattern(w, h, seed):
    """Noise over a gradient: every pixel differs from its neighbours, so any resampling slip shows."""
    data = bytearray(w * h)
    for y in range(h):
        for x in range(w):
            n = ((x * 7919 + y * 104729 + seed * 1299709) * 2654435761) & 0xFFFFFFFF
            n ^= n >> 15
            noise = n & 63
            data[y * w + x] = ((x * 255) // max(1, w - 1) + (y * 3) + noise) & 0xFF
    return Image.frombytes("L", (w, h), bytes(data))


def seed_of(a, b, c, d):
    return a * 7 + b * 13 + c * 17 + d * 19


def rgb_pattern(w, h, seed):
    return Image.merge("RGB", [pattern(w, h, seed), pattern(w, h, seed + 1), pattern(w, h, seed + 2)])


def save(img, out, name):
    ext = ".pgm" if img.mode == "L" else ".ppm"
    img.save(os.path.join(out, name + ext))


BOX_PAIRS = [
    ((37, 23), (12, 7)), ((37, 23), (80, 50)), ((50, 50), (71, 71)), ((100, 30), (33, 10)),
    ((13, 9), (40, 61)), ((128, 400), (48, 150)), ((128, 400), (96, 30)), ((256, 129), (128, 65)),
    ((600, 900), (24, 36)), ((61, 47), (61, 20)), ((61, 47), (20, 47)), ((5, 5), (4, 3)),
    ((173, 190), (77, 85)), ((173, 190), (165, 18)), ((96, 144), (48, 72)), ((320, 200), (64, 40)),
    ((1, 7), (3, 2)), ((200, 3), (17, 1)), ((99, 101), (100, 99)), ((1280, 80), (128, 8)),
]
GAP_PAIRS = [((800, 1280), (128, 205)), ((1000, 1500), (128, 192)), ((513, 700), (128, 175)), ((300, 90), (128, 38))]
REDUCE_CASES = [((50, 38), 3), ((52, 41), 5), ((55, 44), 7), ((31, 17), 2), ((1030, 13), 2), ((45, 45), 4)]
BLUR_SIZES = [(40, 33), (7, 5), (3, 50), (1, 1)]
LANCZOS_PAIRS = [((60, 40), (25, 17)), ((30, 20), (75, 50))]


def main(out):
    os.makedirs(out, exist_ok=True)
    # Each input's seed is seed_of(its numbers), so the test rebuilds every input from the file name alone.
    for (w, h), (tw, th) in BOX_PAIRS:
        save(pattern(w, h, seed_of(w, h, tw, th)).resize((tw, th), Image.BOX), out, f"box_{w}x{h}_{tw}x{th}")
    for (w, h), (tw, th) in BOX_PAIRS[:6]:
        src = rgb_pattern(w, h, seed_of(w, h, tw, th))
        save(src.resize((tw, th), Image.BOX), out, f"boxrgb_{w}x{h}_{tw}x{th}")
    for (w, h), (tw, th) in GAP_PAIRS:
        src = pattern(w, h, seed_of(w, h, tw, th))
        save(src.resize((tw, th), Image.BOX, reducing_gap=2.0), out, f"gap_{w}x{h}_{tw}x{th}")
    for (w, h), f in REDUCE_CASES:
        save(pattern(w, h, seed_of(w, h, f, 0)).reduce(f), out, f"reduce_{w}x{h}_{f}")
    for w, h in BLUR_SIZES:
        save(pattern(w, h, seed_of(w, h, 0, 0)).filter(ImageFilter.GaussianBlur(2)), out, f"blur_{w}x{h}")
    for (w, h), (tw, th) in LANCZOS_PAIRS:
        src = rgb_pattern(w, h, seed_of(w, h, tw, th))
        save(src.resize((tw, th), Image.LANCZOS), out, f"lanczos_{w}x{h}_{tw}x{th}")

    # Greyscale conversion of the modes a panel file may come in, through the PNG files themselves.
    rgb = rgb_pattern(19, 11, 500)
    alpha = pattern(19, 11, 503)
    sources = {
        "rgb": rgb,
        "palette": rgb.quantize(37),
        "la": Image.merge("LA", [pattern(19, 11, 504), alpha]),
        "rgba": Image.merge("RGBA", [*rgb.split(), alpha]),
    }
    for name, img in sources.items():
        path = os.path.join(out, f"grey_{name}.png")
        img.save(path)
        with Image.open(path) as opened:
            save(opened.convert("L"), out, f"grey_{name}")
            save(opened.convert("RGB"), out, f"rgb_{name}")


if __name__ == "__main__":
    main(sys.argv[1])

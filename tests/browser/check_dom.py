#!/usr/bin/env python3
"""Reads a DOM dump of the monitor page and checks the tiles.

    check_dom.py DOM_FILE EXPECTATION...

Each EXPECTATION is "n:status:number:colour:opacity" for tile n; an empty
field is not checked, "none" for colour/opacity means the tile carries no
such inline style (it was never updated). Exits 1 with a message on the
first mismatch.
"""
import sys
from html.parser import HTMLParser


class Tiles(HTMLParser):
    def __init__(self):
        super().__init__()
        self.tiles = {}
        self.current = None
        self.field = None
        self.depth = 0

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "div" and (attrs.get("id") or "").startswith("line-"):
            n = int(attrs["id"][5:])
            style = {}
            for part in (attrs.get("style") or "").split(";"):
                if ":" in part:
                    key, value = part.split(":", 1)
                    style[key.strip()] = value.strip()
            self.current = {"class": attrs.get("class", ""), "style": style, "texts": {}}
            self.tiles[n] = self.current
            self.depth = 1
            return
        if self.current is not None and tag == "div":
            self.depth += 1
            self.field = attrs.get("class")
            self.current["texts"].setdefault(self.field, "")

    def handle_endtag(self, tag):
        if self.current is not None and tag == "div":
            self.depth -= 1
            self.field = None
            if self.depth == 0:
                self.current = None

    def handle_data(self, data):
        if self.current is not None and self.field:
            self.current["texts"][self.field] += data


def main():
    dom_file, expectations = sys.argv[1], sys.argv[2:]
    parser = Tiles()
    with open(dom_file, encoding="utf-8") as f:
        parser.feed(f.read())
    tiles = parser.tiles
    if sorted(tiles) != list(range(1, 9)):
        sys.exit(f"expected tiles line-1..line-8, found {sorted(tiles)}")
    for n, tile in tiles.items():
        if "line-unit" not in tile["class"].split():
            sys.exit(f"tile {n} has class {tile['class']!r}")
        if tile["texts"].get("line-number") != f"Line {n}":
            sys.exit(f"tile {n} shows {tile['texts'].get('line-number')!r} as its name")
    for expectation in expectations:
        n, status, number, colour, opacity = expectation.split(":")
        tile = tiles[int(n)]
        checks = [("status", status, tile["texts"].get("line-status")),
                  ("number", number, tile["texts"].get("caller-id")),
                  ("colour", colour, tile["style"].get("background-color", "none")),
                  ("opacity", opacity, tile["style"].get("opacity", "none"))]
        for what, wanted, got in checks:
            if wanted and wanted != got:
                sys.exit(f"tile {n}: {what} is {got!r}, expected {wanted!r}")
    print(f"ok: 8 tiles, {len(expectations)} checked")


if __name__ == "__main__":
    main()

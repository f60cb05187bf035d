#!/usr/bin/python3
"""Prints, as one JSON list on a line of its own after "texts: ", every name and every text that the
accessibility tree (AT-SPI) holds for the applications on the bus that AT_SPI_BUS_ADDRESS names: what a
screen reader can reach."""

import json
import sys

import pyatspi


def walk(node, found, depth=0):
    if node is None or depth > 60:
        return
    try:
        name = node.name
        if name:
            found.append(name)
        text = node.queryText()
        content = text.getText(0, -1)
        if content:
            found.append(content)
    except NotImplementedError:
        pass
    except Exception:  # an object that went away while walking
        return
    try:
        children = list(node)
    except Exception:
        return
    for child in children:
        walk(child, found, depth + 1)


def main():
    found = []
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        walk(app, found)
    sys.stdout.write("\ntexts: " + json.dumps(found) + "\n")


if __name__ == "__main__":
    main()

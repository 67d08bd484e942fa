#!/usr/bin/env python3
"""Refuses an include that points up or across the layers of src/.

The levels are the lines of OMBREL_LAYER_LEVELS in cmake/Layers.cmake, lowest first. A folder of src/
includes its own headers and those of folders on lower levels only; main.cpp sits above them all.

    python3 scripts/check_layers.py [repository root]
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/')


def read_levels(root):
    text = (root / "cmake" / "Layers.cmake").read_text()
    block = re.search(r"set\(OMBREL_LAYER_LEVELS\b(.*?)\)", text, re.S)
    if not block:
        sys.exit("cmake/Layers.cmake: no OMBREL_LAYER_LEVELS")
    levels = {}
    for number, line in enumerate(re.findall(r'"([^"]*)"', block.group(1))):
        for folder in line.split():
            levels[folder] = number
    return levels


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    src = root / "src"
    levels = read_levels(root)
    faults = []
    for folder in sorted(p.name for p in src.iterdir() if p.is_dir()):
        if folder not in levels:
            faults.append(f"src/{folder}/ is on no level of cmake/Layers.cmake")
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h", ".c", ".in") or path.name == "main.cpp":
            continue
        home = path.relative_to(src).parts[0]
        if home not in levels:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or match.group(1) == home or match.group(1) not in levels:
                continue
            target = match.group(1)
            if levels[target] >= levels[home]:
                faults.append(f"{path.relative_to(root)}:{number}: {home}/ (level {levels[home]}) includes "
                              f"{target}/ (level {levels[target]}), which is not below it")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

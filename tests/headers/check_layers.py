"""The layers' include graph: each of rules/, gl/, lib/ and classic/ includes
only its own folder and the layers before it, and no header includes itself
again through others (a circle). Reads the sources as text; builds nothing.

usage: check_layers.py SOURCE_DIR"""

import os
import re
import sys

SOURCE = sys.argv[1]
LAYERS = ["rules", "gl", "lib", "classic"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def includes(path):
    """The project files `path` includes, as paths from the source root."""
    with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
        text = f.read()
    found = []
    for name in INCLUDE.findall(text):
        here = os.path.normpath(os.path.join(os.path.dirname(path), name))
        for candidate in (here, os.path.normpath(name)):
            if os.path.exists(os.path.join(SOURCE, candidate)):
                found.append(candidate)
                break
    return found


def layer_of(path):
    top = path.split(os.sep)[0]
    if path == "gpgpu.h":
        return LAYERS.index("lib")
    return LAYERS.index(top) if top in LAYERS else None


def sources():
    for layer in LAYERS:
        for folder, _, names in os.walk(os.path.join(SOURCE, layer)):
            for name in names:
                if name.endswith((".h", ".cpp")):
                    yield os.path.relpath(os.path.join(folder, name), SOURCE)
    yield "gpgpu.h"


def main():
    problems = []
    graph = {}
    for path in sources():
        own = layer_of(path)
        graph[path] = includes(path)
        for target in graph[path]:
            theirs = layer_of(target)
            # The original API's paths (classic/include/) belong to classic.
            if theirs is None or theirs > own:
                problems.append(f"{path} includes {target}, a later layer's")
    # Circles among the headers: a depth-first walk that meets a header it is inside.
    state = {}

    def walk(path, trail):
        state[path] = "open"
        for target in graph.get(path, []):
            if state.get(target) == "open":
                problems.append("circle: " + " -> ".join(trail + [path, target]))
            elif target not in state and target in graph:
                walk(target, trail + [path])
        state[path] = "done"

    for path in graph:
        if path not in state:
            walk(path, [])
    for problem in problems:
        print(problem)
    print(f"{len(graph)} files of {', '.join(LAYERS)} read; {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

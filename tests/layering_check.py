"""The rooms of the source tree and what each includes from the others, checked for circles.

Each top folder of C++ code is a room; a quoted #include of a file in another room is an
arrow. The rooms must stack: no room may reach itself again through its arrows, so that each
can be read, built and tested on top of those below it alone. Prints the rooms from the top
floor down with their lines of code and arrows; exits 1 naming a circle where there is one.

usage: layering_check.py [SOURCE_ROOT]
"""
import pathlib
import re
import sys

# Code that stands beside the rooms rather than in them: it may reach into any of them.
BESIDE = {"tests", "fuzz", "bench", "build", "examples", "docs", "packaging", "node_modules"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = {".cpp", ".h", ".c", ".mm"}


def rooms_of(root):
    """room -> (lines, set of rooms it includes from)."""
    rooms = {}
    files = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        parts = path.relative_to(root).parts
        if len(parts) < 2 or parts[0] in BESIDE or parts[0].startswith("."):
            continue
        files.append(path)
    # A bare name ("ileaf.h") is found through the build's include folders: the one file of
    # that name in the rooms.
    by_name = {}
    for path in files:
        by_name.setdefault(path.name, []).append(path)
    for path in files:
        room = path.relative_to(root).parts[0]
        text = path.read_text(encoding="utf-8", errors="replace")
        lines, arrows = rooms.setdefault(room, [0, set()])
        rooms[room][0] = lines + text.count("\n")
        for name in INCLUDE.findall(text):
            target = (path.parent / name).resolve()
            if not target.exists() and "/" not in name and len(by_name.get(name, [])) == 1:
                target = by_name[name][0].resolve()
            try:
                other = target.relative_to(root.resolve()).parts[0]
            except ValueError:
                continue
            if other != room and target.exists() and other not in BESIDE:
                arrows.add(other)
    return rooms


def circle_in(rooms):
    """A list of rooms that reach themselves again, or None."""
    state = {}

    def visit(room, trail):
        state[room] = "open"
        for other in sorted(rooms.get(room, (0, set()))[1]):
            if state.get(other) == "open":
                return trail[trail.index(other):] + [other]
            if other not in state:
                found = visit(other, trail + [other])
                if found:
                    return found
        state[room] = "done"
        return None

    for room in sorted(rooms):
        if room not in state:
            found = visit(room, [room])
            if found:
                return found
    return None


def floors(rooms):
    """room -> floor: 1 for a room that includes from no other, else one above its highest."""
    floor = {}

    def of(room):
        if room not in floor:
            floor[room] = 0  # a circle is caught before; this only stops the recursion
            floor[room] = 1 + max((of(o) for o in rooms[room][1] if o in rooms), default=0)
        return floor[room]

    for room in rooms:
        of(room)
    return floor


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    rooms = rooms_of(root)
    circle = circle_in(rooms)
    if circle:
        print("circle: " + " -> ".join(circle))
        return 1
    floor = floors(rooms)
    for room in sorted(rooms, key=lambda r: (-floor[r], r)):
        lines, arrows = rooms[room]
        print(f"floor {floor[room]}  {room}/ ({lines} lines) -> {', '.join(sorted(arrows)) or '-'}")
    print(f"{len(rooms)} rooms on {max(floor.values())} floors, no circle")
    return 0


if __name__ == "__main__":
    sys.exit(main())

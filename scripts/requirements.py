"""Requirements that pyproject.toml states, one a line, for pip.

build:  the build tools, the build system's requirements with CMake and Ninja;
lowest: every dependency of the package and of its extras, pinned at its lower bound.
"""

import pathlib
import re
import sys
import tomllib

PYPROJECT = pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml"


def main(kind):
    config = tomllib.loads(PYPROJECT.read_text())
    if kind == "build":
        return config["build-system"]["requires"] + ["cmake", "ninja"]
    project = config["project"]
    pins = []
    for requirement in project["dependencies"] + sum(project["optional-dependencies"].values(), []):
        bound = re.fullmatch(r"([A-Za-z0-9._-]+)\s*>=\s*([0-9][0-9A-Za-z.]*)", requirement)
        if bound is None:
            sys.exit(f"{PYPROJECT}: {requirement!r} has no single lower bound to pin")
        pins.append(f"{bound[1]}=={bound[2]}")
    return pins


if __name__ == "__main__":
    if sys.argv[1:] not in (["build"], ["lowest"]):
        sys.exit("usage: requirements.py build|lowest")
    print("\n".join(main(sys.argv[1])))

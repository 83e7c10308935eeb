# Steps shared by the set-up scripts (sourced, run from the repository's root): Eigen from the system's
# packages, a virtual environment for an interpreter, and the build tools in it.

# Installs Eigen (libeigen3-dev) with apt-get where it is missing.
require_eigen() {
    if [ ! -f /usr/include/eigen3/Eigen/Dense ]; then
        echo "setup: installing Eigen (libeigen3-dev) with apt-get" >&2
        local sudo=""
        [ "$(id -u)" -ne 0 ] && sudo="sudo"
        $sudo apt-get update -qq
        $sudo apt-get install -y -qq libeigen3-dev
    fi
}

# The installation an interpreter belongs to and its version: a virtual environment's interpreter
# answers with the installation it was made from.
identity() { "$1" -c 'import sys; print(sys.base_prefix, sys.version)'; }

# make_venv DIR PYTHON [same]: creates the virtual environment DIR with PYTHON; with `same`, one that
# another interpreter made is made again with PYTHON. Git ignores what it holds, as it does with a
# virtual environment that Python 3.13 or later makes.
make_venv() {
    if [ ! -x "$1/bin/python" ]; then
        echo "setup: creating the virtual environment $1 with $2" >&2
        "$2" -m venv "$1"
    elif [ "${3:-}" = same ] && [ "$(identity "$2")" != "$(identity "$1/bin/python")" ]; then
        echo "setup: $1 was made with another interpreter; making it again with $2" >&2
        "$2" -m venv --clear "$1"
    fi
    [ -e "$1/.gitignore" ] || echo "*" > "$1/.gitignore"
}

# install_build_tools DIR: pip and the build tools that pyproject.toml names, with CMake and Ninja.
install_build_tools() {
    echo "setup: installing the build tools (pip, scikit-build-core, pybind11, CMake, Ninja) into $1" >&2
    "$1/bin/python" -m pip install -q --upgrade pip
    local listed tools
    listed="$("$1/bin/python" scripts/requirements.py build)"
    mapfile -t tools <<< "$listed"
    "$1/bin/python" -m pip install -q "${tools[@]}"
}

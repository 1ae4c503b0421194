# shellcheck shell=bash
# Helpers shared by .ci/run and .ci/wheels, which source this file; it does
# nothing on its own.
#
#   header TEXT...             a banner between the steps of a log
#   limit SECONDS              a step's own limit, trimmed to the budget left
#   out_of_time                true when too little of the budget is left
#   make_venv PYTHON DIR       a virtual environment with an up-to-date pip
#   reset_environment          no variable of the caller's shell reaches a build
#   discover_interpreters      every CPython >= 3.11 here, one per minor
#                              version and kind: LABEL<TAB>PATH lines
#   resolve_interpreters CMD...  the same lines for the interpreters given
#   describe_interpreter PYTHON  "3.13.0", "3.14.0 free-threaded"
#
# The sourcing script sets CI_BUDGET: the seconds, counted from its start,
# within which it must end and still print its summary.

readonly CI_MIN_MINOR=11

header() {
    printf '\n==================== %s ====================\n' "$*"
}

# Never 0, which timeout(1) would take as no limit at all.
limit() {
    local left=$((CI_BUDGET - SECONDS))
    ((left < 1)) && left=1
    if (($1 < left)); then echo "$1"; else echo "$left"; fi
}

# Too little time left for a run to mean anything.
out_of_time() {
    (($(limit 120) < 120))
}

make_venv() {
    local py="$1" dir="$2"
    timeout "$(limit 300)" "$py" -m venv "$dir" </dev/null || return 1
    # pip's own upgrade is a nicety; an offline mirror hiccup must not turn
    # into a test failure.
    timeout "$(limit 300)" "$dir/bin/python" -m pip install --quiet --upgrade pip </dev/null ||
        echo "warning: could not upgrade pip in $dir, going on with the bundled one" >&2
}

# Whatever the caller's shell has set must not change what is built or
# imported: each build starts from source, and each test imports what its
# venv installed.
reset_environment() {
    export PIP_DISABLE_PIP_VERSION_CHECK=1
    export PIP_NO_INPUT=1
    unset SKBUILD_BUILD_DIR ORBEX_SANITIZE PYTHONPATH PYTHONHOME VIRTUAL_ENV PYTHON_GIL
}

# --- interpreters ------------------------------------------------------------

# Run by each candidate in isolated mode. Kept to syntax that any python3.N
# parses, so an old interpreter that happens to be named python3.N just
# reports itself as unusable instead of printing a traceback. Prints
# "MINOR PATCH VENV_OK FREE_THREADED DEBUG EXECUTABLE"; the executable is the
# real file behind any symlink, venv or shim, so one interpreter found under
# several names counts once.
read -r -d '' CI_PROBE <<EOF
import os, sys
impl = getattr(sys, "implementation", None)
if impl is None or impl.name != "cpython" or sys.version_info < (3, $CI_MIN_MINOR):
    sys.exit(1)
try:
    import ensurepip, venv
    venv_ok = 1
except Exception:
    venv_ok = 0
try:
    import sysconfig
    ft = 1 if sysconfig.get_config_var("Py_GIL_DISABLED") else 0
except Exception:
    ft = 0
debug = 1 if hasattr(sys, "gettotalrefcount") else 0
exe = getattr(sys, "_base_executable", None) or sys.executable
print("%d %d %d %d %d %s" % (sys.version_info[1], sys.version_info[2], venv_ok, ft, debug, os.path.realpath(exe)))
EOF
readonly CI_PROBE

# Fails for anything that does not run as a CPython >= 3.11: a pyenv shim for
# a version not selected here exits with "command not found", which counts
# as not running.
probe_interpreter() {
    timeout 60 "$1" -I -c "$CI_PROBE" 2>/dev/null </dev/null
}

# Where interpreters live besides PATH: pyenv's versions (wherever `pyenv
# root` says, or its default root when pyenv is not on PATH), uv's, the
# manylinux images' /opt/python, and the usual prefixes.
install_roots() {
    local pyenv_root=""
    if command -v pyenv >/dev/null; then
        pyenv_root="$(pyenv root 2>/dev/null)"
    fi
    [[ -n "$pyenv_root" ]] || pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
    local dir
    for dir in "$pyenv_root"/versions/*/bin "$HOME"/.local/share/uv/python/*/bin \
        /opt/python/*/bin "$HOME/.local/bin" /usr/local/bin /usr/bin; do
        [[ -d "$dir" ]] && printf '%s\n' "$dir"
    done
}

# Every file named python3.N or python3.Nt (free-threaded builds install
# themselves so beside python3.N): PATH first, in its order, then the roots.
candidates() {
    local -a dirs=()
    local -A listed=()
    local dir path
    IFS=: read -r -a dirs <<<"$PATH"
    while IFS= read -r dir; do
        dirs+=("$dir")
    done < <(install_roots)
    for dir in "${dirs[@]}"; do
        [[ -n "$dir" && -z "${listed[$dir]:-}" ]] || continue
        listed[$dir]=1
        for path in "$dir"/python3.*; do
            [[ -x "$path" && "$path" =~ /python3\.[0-9]+t?$ ]] && printf '%s\n' "$path"
        done
    done
}

# One line per interpreter, oldest first and 3.N before 3.Nt:
# "3.13<TAB>/path/to/python3.13", "3.14t<TAB>/path/to/python3.14t". The key
# is what the build is (minor version, free-threaded or not), not what its
# file is called. Per key, one that can create a venv beats one that cannot,
# then the higher patch release, then the one found first. Debug builds are
# left out: they are slow, and .ci/run gives one a run of its own.
discover_interpreters() {
    local -A score=() chosen=() order=() seen=()
    local cand line minor patch venv_ok ft debug exe key s
    while IFS= read -r cand; do
        line="$(probe_interpreter "$cand")" || continue
        read -r minor patch venv_ok ft debug exe <<<"$line"
        [[ -n "${exe:-}" && -z "${seen[$exe]:-}" ]] || continue
        seen[$exe]=1
        ((debug)) && continue
        key="3.$minor"
        ((ft)) && key+=t
        s=$((venv_ok * 100000 + patch))
        if [[ -z "${score[$key]:-}" ]] || ((s > score[$key])); then
            score[$key]=$s
            chosen[$key]=$exe
            order[$key]="$minor"$'\t'"$ft"
        fi
    done < <(candidates)
    for key in "${!chosen[@]}"; do
        printf '%s\t%s\t%s\n' "${order[$key]}" "$key" "${chosen[$key]}"
    done | sort -t $'\t' -k1,1n -k2,2n | cut -f3-
}

# The same lines for interpreters given as paths or names on PATH, in the
# order given. Each is asked for its own path: a wrapper on PATH (a version
# manager's shim, say) may not run from another directory.
resolve_interpreters() {
    local arg line minor patch venv_ok ft debug exe
    for arg in "$@"; do
        line="$(probe_interpreter "$arg")" || {
            echo "not a CPython 3.$CI_MIN_MINOR or newer that runs: $arg" \
                "(a pyenv shim runs only the versions selected; the full path needs no selection)" >&2
            return 1
        }
        read -r minor patch venv_ok ft debug exe <<<"$line"
        printf '3.%s%s\t%s\n' "$minor" "$( ((ft)) && echo t)" "$exe"
    done
}

describe_interpreter() {
    "$1" -I -c 'import sys, sysconfig
print(sys.version.split()[0] + (" free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))' 2>/dev/null
}

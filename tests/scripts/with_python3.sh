#!/bin/sh
# Runs a Python test with Debian's python3, the one that Debian's Dask and
# pytest are installed for, or exits 77 (skipped) where there is none.
#   usage: with_python3.sh SCRIPT ARG...
if [ ! -x /usr/bin/python3 ]; then
    echo "skipped: /usr/bin/python3 is missing (Debian: python3)"
    exit 77
fi
exec /usr/bin/python3 "$@"

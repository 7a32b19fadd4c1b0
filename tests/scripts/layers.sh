#!/usr/bin/env bash
# The include direction: a header of src/LAYER/ includes only headers of
# its own layer and of the layers below it (HACKING.md, "Layers and the include rule"), and
# every header a main or a header includes from src/ lies in a layer.
#
#   sys       checked system calls, failures, seed, memory
#   core      sys
#   report    sys core
#   cli       sys core report (--format's values are the formats' registry)
#   input     sys
#   spill     sys core report
#   parallel  sys core report cli input spill
#   src/*.cpp any layer
#
# An include of a layer's header in angle brackets counts too (src/ is on
# the include path), but not a system header such as <sys/mman.h>.
# Prints each include that breaks the rule, and exits 1 if there is one.
set -euo pipefail
cd "$(dirname "$0")/../.."

declare -A below=(
    [sys]=""
    [core]="sys"
    [report]="sys core"
    [cli]="sys core report"
    [input]="sys"
    [spill]="sys core report"
    [parallel]="sys core report cli input spill"
)
bad=0
for file in src/*/*.hpp src/*.cpp; do
    layer=${file#src/}
    layer=${layer%%/*}
    while IFS= read -r line; do
        included=${line#*[\"<]}
        included=${included%[\">]*}
        to=${included%%/*}
        if [ "$to" = "$included" ] || [ -z "${below[$to]+set}" ] || [ ! -e "src/$included" ]; then
            echo "$file: #include \"$included\": not a header of a layer under src/" >&2
            bad=1
        elif [[ $file == src/*/* ]] && [ "$to" != "$layer" ] && [[ " ${below[$layer]} " != *" $to "* ]]; then
            echo "$file: #include \"$included\": $layer may include only ${below[$layer]:-its own layer}" >&2
            bad=1
        fi
    done < <(grep -hE '^[[:space:]]*#[[:space:]]*include[[:space:]]*("|<(sys|core|report|cli|input|spill|parallel)/[^>]*\.hpp>)' "$file" || true)
done
exit $bad

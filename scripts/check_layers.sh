#!/usr/bin/env bash
# The server's folders are layers: a file includes only files of its own folder or of a layer below,
# and no files include each other in a circle. Prints every include that breaks this; fails if any.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root/src"

# Lowest first; folders on one line are side by side and use neither each other.
layers=(
    "server/base"
    "server/infra"
    "server/documents/store server/documents/bus"
    "server/delivery"
    "server/documents server/accounts server/files"
    "server/push"
    "server/session"
    "server/net"
    "server/app"
)
declare -A rank
for i in "${!layers[@]}"; do
    for folder in ${layers[$i]}; do rank[$folder]=$i; done
done

status=0
edges="$(mktemp)"
trap 'rm -f "$edges"' EXIT
while IFS= read -r file; do
    from="$(dirname "$file")"
    if [ -z "${rank[$from]+x}" ]; then
        echo "$file: its folder is in no layer of scripts/check_layers.sh"
        status=1
        continue
    fi
    unit="${file%.*}"
    while IFS= read -r target; do
        to="$(dirname "$target")"
        if [ -z "${rank[$to]+x}" ]; then
            echo "$file includes $target, in no layer"
            status=1
        elif [ "$to" != "$from" ] && [ "${rank[$to]}" -ge "${rank[$from]}" ]; then
            echo "$file includes $target: $to is not below $from"
            status=1
        fi
        [ "${target%.*}" != "$unit" ] && echo "$unit ${target%.*}" >>"$edges"
    done < <(sed -n 's/^#include "\(server\/[^"]*\)".*/\1/p' "$file")
done < <(find server -name '*.cpp' -o -name '*.h' | sort)

# A header and its source are one unit; tsort names the units of any circle.
if ! tsort "$edges" >/dev/null 2>"$edges.err"; then
    echo "includes run in a circle:"
    grep -v "input contains a loop" "$edges.err" | sed 's/^tsort: /  /' | awk '!seen[$0]++'
    status=1
fi
rm -f "$edges.err"
[ "$status" -eq 0 ] && echo "server layers: every include runs downwards, no circle"
exit "$status"

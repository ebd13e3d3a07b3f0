#!/usr/bin/env bash
# Fails when a file under src/ includes a header from a room above its own.
# Rooms, bottom to top; a room may include its own headers and any room below.
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
    case "$1" in
        base) echo 0 ;;
        events) echo 1 ;;
        config) echo 2 ;;
        history | speech | surfaces) echo 3 ;;
        queue) echo 4 ;;
        player) echo 5 ;;
        playground) echo 6 ;;
        commands) echo 7 ;;
        cli) echo 8 ;;
        *) echo "" ;;
    esac
}

status=0
while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=$(sed -n 's/^#include "\([a-z_]*\)\/[^"]*".*/\1/p' <<<"${rest#*:}")
    [ -n "$target" ] || continue
    room=$(cut -d/ -f2 <<<"$file")
    from=$(rank "$room")
    to=$(rank "$target")
    if [ -z "$from" ]; then
        echo "$file: room '$room' has no place in scripts/check-layers.sh" >&2
        status=1
    elif [ -z "$to" ]; then
        echo "$file:$line: includes '$target/', which is not a room" >&2
        status=1
    elif [ "$room" != "$target" ] && [ "$to" -ge "$from" ]; then
        echo "$file:$line: $room/ includes $target/, a room at or above its own" >&2
        status=1
    fi
done < <(grep -rn '^#include "[a-z_]*/' src --include='*.cpp' --include='*.hpp')
[ "$status" -eq 0 ] && echo "layers: every include goes downward"
exit "$status"

#!/bin/sh
# include_graph.sh ROOT
#
# Prints which folder's code includes which other folder's headers, and fails
# when an include runs upward. The agent's modules are layered, each using
# only those below it:
#
#   agent > protocol > net > settings > log > platform
set -eu
root=$1
order="agent protocol net settings log platform"

rank() {
    i=0
    for m in $order; do
        [ "$m" = "$1" ] && { echo $i; return; }
        i=$((i + 1))
    done
    echo -1
}

upward=0
for from in $order; do
    for to in $(cat "$root/$from"/*.h "$root/$from"/*.cpp 2>/dev/null |
                sed -n 's|^#include "\([a-z]*\)/.*|\1|p' | sort -u); do
        [ "$to" = "$from" ] && continue
        if [ "$(rank "$to")" -le "$(rank "$from")" ]; then
            echo "UPWARD: $from includes $to"
            upward=1
        else
            echo "$from -> $to"
        fi
    done
done
exit $upward

#!/bin/sh
# The firewall's heap statistics: one line per memory area, "<name>:<HEAP|PROC>,<free>,<total>". On the
# simulated host it prints bin/tarn_heap_stats.txt, which lies next to it; it runs with an empty environment,
# so it uses shell built-ins only.
exec < "${0%/*}/tarn_heap_stats.txt" || exit 1
while IFS= read -r line; do
    printf '%s\n' "$line"
done

#!/bin/sh
# no_cxx_runtime.sh EXE [MAX_BYTES]
#
# The agent carries no C++ run-time: EXE needs no libstdc++, libgcc_s or
# libm (readelf -d), has none of libstdc++ built in and calls nothing of
# it (no symbol of the library's std:: functions, no exception, guard or
# type-information symbol of libsupc++: nm), and, when MAX_BYTES is given,
# is at most that many bytes once stripped.
set -eu
exe=$1
max=${2:-0}
fail=0

needed=$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "needed: $(echo $needed)"
for lib in $needed; do
    case $lib in
    libstdc++* | libgcc_s* | libm.so*)
        echo "FAIL: $exe needs $lib"
        fail=1
        ;;
    esac
done

# Every C++ symbol that EXE takes from a library, and every piece of the
# run-time it would hold if one had been linked in: exceptions and their
# unwinding, the guards of local statics, type information, the library's
# own error paths.
runtime=$(nm "$exe" | awk '
    $1 == "U" && $2 ~ /^_Z/ { print; next }
    { s = $NF }
    s ~ /^(__cxa_(guard|throw|rethrow|begin_catch|end_catch|allocate_exception|pure_virtual|bad_)|__gxx_personality|_Unwind_|_ZTI|_ZTS|_ZSt[0-9]*__throw|_ZNSt[0-9]*(exception|runtime_error|system_error|logic_error)|_ZSt9terminate|_Znw|_Znaw|_ZdlPv|_ZdaPv)/ { print }')
if [ -n "$runtime" ]; then
    echo "FAIL: $exe holds or calls the C++ run-time:"
    echo "$runtime" | c++filt
    fail=1
fi

if [ "$max" -gt 0 ]; then
    stripped=$(mktemp "${TMPDIR:-/tmp}/no_cxx_runtime.XXXXXX")
    trap 'rm -f "$stripped"' EXIT
    strip -o "$stripped" "$exe"
    size=$(wc -c <"$stripped")
    echo "stripped: $size bytes (at most $max)"
    if [ "$size" -gt "$max" ]; then
        echo "FAIL: $exe is $size bytes stripped, more than $max"
        fail=1
    fi
fi
exit $fail

#!/bin/sh
# The shared library must export exactly the two factory functions.
set -eu
lib="$1"
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwDdBbRrVvUu]$/ {print $3}' | sort)
expected=$(printf 'CreateFpdConnectionObj\nDestroyFpdConnectionObj\n')
if [ "$actual" != "$expected" ]; then
  echo "unexpected exports of $lib:"; echo "$actual"; exit 1
fi
# C linkage: undecorated names
nm -D --defined-only "$lib" | grep -q ' T CreateFpdConnectionObj$'
echo "exports ok"

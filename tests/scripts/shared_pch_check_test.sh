#!/usr/bin/env bash
# Configuring fails, naming the program, when a program sharing a compiled
# header is compiled with options the header was not built with (its own, its
# folder's or one source's); a fuzz entry given its OPTIONS configures.
#   shared_pch_check_test.sh ROOT
set -uo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# configure NAME CMAKE-LINES: a small project on the tree's build helpers with
# a fuzz entry a, then the lines (sub/ holds c at -O3); its output in $work/NAME.log.
configure() {
  local dir=$work/$1
  mkdir -p "$dir/sub"
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$dir/a.cpp"
  cp "$dir/a.cpp" "$dir/b.cpp"
  cp "$dir/a.cpp" "$dir/sub/c.cpp"
  printf 'add_compile_options(-O3)\nvelmora_add_fuzzer(c SOURCES c.cpp)\n' >"$dir/sub/CMakeLists.txt"
  cat >"$dir/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.25)
project(pchcheck LANGUAGES C CXX)
set(CMAKE_CXX_STANDARD 20)
include($root/cmake/Velmora.cmake)
find_package(Threads REQUIRED)
velmora_add_fuzzer(a SOURCES a.cpp)
$2
CM
  cmake -G Ninja -S "$dir" -B "$dir/build" -DVELMORA_PCH=ON >"$work/$1.log" 2>&1
}

expect_fails() {
  if configure "$1" "$2"; then
    fail "$1: configured"
  elif ! grep -q "$3 shares the precompiled header" "$work/$1.log"; then
    fail "$1: no word of $3"; cat "$work/$1.log"
  fi
}

configure same 'velmora_add_fuzzer(b SOURCES b.cpp)' || { fail "same: refused"; cat "$work/same.log"; }
configure own_options 'velmora_add_fuzzer(b SOURCES b.cpp OPTIONS -ftrivial-auto-var-init=pattern)' ||
  { fail "own_options: refused"; cat "$work/own_options.log"; }
expect_fails target_option 'velmora_add_fuzzer(b SOURCES b.cpp)
target_compile_options(b PRIVATE -ftrivial-auto-var-init=pattern)' b
expect_fails source_option 'velmora_add_fuzzer(b SOURCES b.cpp)
set_source_files_properties(b.cpp PROPERTIES COMPILE_OPTIONS -fno-exceptions)' b
expect_fails folder_option 'add_subdirectory(sub)' c
[ "$failed" -eq 0 ] && echo "shared PCH check: all cases pass"
exit "$failed"

# Sourced by the intake fuzz scripts after they set $root, $here and $out: the clang flags, the
# sources every intake target is built from, and compile(), which rebuilds only stale objects.
command -v clang++ >/dev/null || { echo "clang++ not found (install clang)" >&2; exit 1; }
mkdir -p "$out/obj"

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
       -DFMT_SHARED -DSPDLOG_COMPILED_LIB -DSPDLOG_FMT_EXTERNAL -DSPDLOG_SHARED_LIB
       -I"$root/src" -I"$root/tests")
common=()
for b in bytes json_text ossl quoted logging time; do common+=("$root/src/ca_service/base/$b.cpp"); done
common+=("$root"/src/ca_service/chain/{objects,store,intake,standby,control,query,snapshot}/*.cpp)
common+=("$root/src/ca_service/core/sqlite.cpp")
common+=("$root/tests/support/chain/chain_pair.cpp" "$root/tests/support/chain/chain_world.cpp")

cxx=(clang++)
command -v ccache >/dev/null && cxx=(ccache clang++)

obj_of() { echo "$out/obj/$(echo "${1#$root/}" | tr / _).o"; }
# Compiles, two at a time, each source whose object is older than it or than any header it may
# include.
compile() {
  local s o running=0
  for s in "$@"; do
    o="$(obj_of "$s")"
    if [ ! -f "$o" ] || [ "$s" -nt "$o" ] ||
       [ -n "$(find "$root/src" "$root/tests/support/chain" -name '*.h' -newer "$o" -print -quit)" ]; then
      "${cxx[@]}" "${flags[@]}" -c "$s" -o "$o" &
      running=$((running + 1))
      if [ "$running" -ge 2 ]; then wait -n; running=$((running - 1)); fi
    fi
  done
  wait
}

# Links the fuzz target `name` from `srcs` (compiled first) into $out/<name>.
link_target() {
  local name="$1" s objs=()
  shift
  compile "$@"
  for s in "$@"; do objs+=("$(obj_of "$s")"); done
  clang++ -fsanitize=fuzzer,address,undefined "${objs[@]}" -lcrypto -lsqlite3 -lspdlog -lfmt \
    -lpthread -o "$out/$name"
}

package=brotli
minimum=1.0.9

build() {
  local part
  for part in common dec enc; do
    archive "brotli$part" "$CC -I$source/c/include" "$source/c/$part"/*.c
  done
  install -D -m 644 -t "$prefix/include/brotli" "$source"/c/include/brotli/*.h
}

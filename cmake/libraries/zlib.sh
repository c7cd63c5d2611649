package=zlib
minimum=1:1.3.1

build() {
  local minizip=$source/contrib/minizip
  archive z "$CC -DHAVE_UNISTD_H -I$source" "$source"/*.c
  archive minizip "$CC -DNOCRYPT -I$source" "$minizip"/{ioapi,zip,unzip}.c
  install -D -m 644 -t "$prefix/include" "$source"/{zlib,zconf}.h
  install -D -m 644 -t "$prefix/include/minizip" "$minizip"/{ioapi,zip,unzip}.h
}

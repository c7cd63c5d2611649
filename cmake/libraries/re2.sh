package=re2
minimum=20220601
# Later releases need Abseil.
suites=(bookworm-security bookworm)
synchronises=yes

build() {
  archive re2 "$CXX -std=c++17 -DNOMINMAX -I$source" "$source"/re2/*.cc \
    "$source"/util/{rune,strutil}.cc
  install -D -m 644 -t "$prefix/include/re2" "$source"/re2/{re2,set,stringpiece}.h
}

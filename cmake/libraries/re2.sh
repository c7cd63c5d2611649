package=re2
minimum=20220601
# Later releases need Abseil.
suites=(bookworm-security bookworm)
synchronises=yes

build() {
  # Debian's source leaves out the generated character tables.
  perl "$source/re2/make_perl_groups.pl" >perl_groups.cc
  /usr/bin/python3 -B "$source/re2/make_unicode_casefold.py" >unicode_casefold.cc
  /usr/bin/python3 -B "$source/re2/make_unicode_groups.py" >unicode_groups.cc

  archive re2 "$CXX -std=c++17 -DNOMINMAX -I$source" "$PWD"/*.cc "$source"/re2/*.cc \
    "$source"/util/{rune,strutil}.cc
  install -D -m 644 -t "$prefix/include/re2" "$source"/re2/{re2,set,stringpiece}.h
}

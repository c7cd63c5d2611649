package=openssl
minimum=3.5.0
synchronises=yes

# A privileged service must load no configuration or module from a path that a user could create.
build() {
  local platform=linux-x86_64 directory=/etc/ssl
  [[ -z $cross ]] || platform=mingw64 directory=C:/Windows/System32/brindlex-no-openssl
  WINDRES=${cross}windres perl "$source/Configure" "$platform" --prefix="$prefix" --libdir=lib \
    --openssldir="$directory" no-shared no-module no-dso no-engine no-autoload-config no-legacy \
    no-apps no-docs no-tests no-ui-console no-comp no-quic no-dtls no-cmp no-cms no-ct no-ts \
    no-srp no-srtp no-sm2 no-sm3 no-sm4 no-aria no-camellia no-seed no-idea no-bf no-cast \
    no-rc2 no-rc4 no-mdc2 no-whirlpool no-ec2m no-slh-dsa
  make -j "$jobs" build_libs
  make install_dev
}

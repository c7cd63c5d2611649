package=nghttp2
minimum=1.64.0

build() {
  cmake_install -DENABLE_LIB_ONLY=ON -DBUILD_STATIC_LIBS=ON -DENABLE_DOC=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON
}

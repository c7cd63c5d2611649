package=c-ares
minimum=1.34.0

build() {
  cmake_install -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF
}

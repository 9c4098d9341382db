# The minimal libcurl of the static client: HTTP and HTTPS only (OpenSSL),
# proxies with CONNECT tunnels, the threaded getaddrinfo resolver and IPv6;
# every other protocol and feature is off. Reply bodies reach the client
# as they came (it decodes their framing and gzip itself), so curl has no
# zlib.
# Built from a curl source tree already on disk (tools/curl-source.sh lays
# out Debian's), so the build needs no network.
#
# Provides the imported target zelvo::curl, which links libssl and
# libcrypto as static archives. A cross build hands its CMAKE_TOOLCHAIN_FILE
# on to curl's build, so that curl and OpenSSL come from the same target
# tree as the client.
include(ExternalProject)

set(ZELVO_CURL_SOURCE_DIR "" CACHE PATH "The curl source tree to build (make deps lays it out)")
if(NOT EXISTS "${ZELVO_CURL_SOURCE_DIR}/include/curl/curl.h")
  message(FATAL_ERROR "ZELVO_STATIC needs ZELVO_CURL_SOURCE_DIR, a curl source tree "
    "(tools/curl-source.sh .cache/curl lays out Debian's at .cache/curl/src); "
    "got '${ZELVO_CURL_SOURCE_DIR}'")
endif()
set(ZELVO_CURL_JOBS "" CACHE STRING "Parallel jobs for curl's build (empty: its generator's default)")

# The library is taken from curl's build tree and the headers from its
# source tree: nothing is installed.
set(_curl_build ${CMAKE_BINARY_DIR}/curl-build)
set(_curl_lib ${_curl_build}/lib/libcurl.a)
set(_curl_args
  -DCMAKE_BUILD_TYPE=Release
  # Unused code and data drop out at the client's link.
  "-DCMAKE_C_FLAGS=-ffunction-sections -fdata-sections"
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DBUILD_SHARED_LIBS=OFF
  -DBUILD_CURL_EXE=OFF
  -DBUILD_TESTING=OFF
  -DENABLE_MANUAL=OFF
  -DCURL_ENABLE_EXPORT_TARGET=OFF
  -DPICKY_COMPILER=OFF
  # What the client speaks.
  -DHTTP_ONLY=ON
  -DCURL_ENABLE_SSL=ON
  -DCURL_USE_OPENSSL=ON
  -DOPENSSL_USE_STATIC_LIBS=ON
  -DCURL_ZLIB=OFF
  -DENABLE_THREADED_RESOLVER=ON
  -DENABLE_IPV6=ON
  # The client finds the CA certificates itself (nextboot/http.cc), so that
  # one binary serves every distribution's layout.
  -DCURL_CA_BUNDLE=none
  -DCURL_CA_PATH=none
  -DCURL_CA_FALLBACK=OFF
  # TLS behaves the same in every boot image: no openssl.cnf is read.
  -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
  # Libraries and features the client does not use.
  -DENABLE_ARES=OFF
  -DUSE_LIBIDN2=OFF
  -DCURL_USE_LIBPSL=OFF
  -DCURL_USE_LIBSSH2=OFF
  -DCURL_USE_LIBSSH=OFF
  -DCURL_USE_GSSAPI=OFF
  -DUSE_NGHTTP2=OFF
  -DUSE_NGTCP2=OFF
  -DUSE_QUICHE=OFF
  -DUSE_MSH3=OFF
  -DCURL_BROTLI=OFF
  -DCURL_ZSTD=OFF
  -DCURL_DISABLE_LDAP=ON
  -DCURL_DISABLE_LDAPS=ON
  -DCURL_DISABLE_ALTSVC=ON
  -DCURL_DISABLE_COOKIES=ON
  -DCURL_DISABLE_CRYPTO_AUTH=ON
  -DCURL_DISABLE_DOH=ON
  -DCURL_DISABLE_GETOPTIONS=ON
  -DCURL_DISABLE_HSTS=ON
  -DCURL_DISABLE_LIBCURL_OPTION=ON
  -DCURL_DISABLE_MIME=ON
  -DCURL_DISABLE_NETRC=ON
  -DCURL_DISABLE_NTLM=ON
  -DCURL_DISABLE_PROGRESS_METER=ON
  -DENABLE_UNIX_SOCKETS=OFF
  -DENABLE_WEBSOCKETS=OFF)
if(CMAKE_TOOLCHAIN_FILE)
  list(APPEND _curl_args -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
endif()
set(_curl_jobs)
if(ZELVO_CURL_JOBS)
  set(_curl_jobs -j ${ZELVO_CURL_JOBS})
endif()

ExternalProject_Add(curl_static
  SOURCE_DIR ${ZELVO_CURL_SOURCE_DIR}
  BINARY_DIR ${_curl_build}
  DOWNLOAD_COMMAND "" UPDATE_COMMAND "" PATCH_COMMAND "" INSTALL_COMMAND ""
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS ${_curl_args}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> ${_curl_jobs}
  BUILD_BYPRODUCTS ${_curl_lib}
  # A new source tree (another pinned version) is configured afresh.
  CONFIGURE_HANDLED_BY_BUILD OFF
  LOG_CONFIGURE ON LOG_BUILD ON LOG_OUTPUT_ON_FAILURE ON)
# tools/curl-source.sh renews its stamp whenever it unpacks another tree.
if(EXISTS ${ZELVO_CURL_SOURCE_DIR}/.zelvo-stamp)
  ExternalProject_Add_StepDependencies(curl_static configure ${ZELVO_CURL_SOURCE_DIR}/.zelvo-stamp)
endif()

add_library(zelvo::curl STATIC IMPORTED GLOBAL)
set_target_properties(zelvo::curl PROPERTIES
  IMPORTED_LOCATION ${_curl_lib}
  INTERFACE_INCLUDE_DIRECTORIES ${ZELVO_CURL_SOURCE_DIR}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")
add_dependencies(zelvo::curl curl_static)

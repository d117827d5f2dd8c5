# Native: Debian's -dev packages. mingw: zlib from Debian's mingw package,
# libsodium, libzip and liblzma cross-built by scripts/deps into TARVIK_DEPS_PREFIX.
find_package(Threads REQUIRED)
if(WIN32)
  # Header-only; the host's copy serves the cross build through a folder that
  # holds nothing else, so no other host header leaks into it.
  find_path(NLOHMANN_JSON_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(_json_inc "${CMAKE_BINARY_DIR}/json-include")
  file(MAKE_DIRECTORY "${_json_inc}")
  file(CREATE_LINK "${NLOHMANN_JSON_DIR}/nlohmann" "${_json_inc}/nlohmann" SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_json_inc}")
else()
  find_package(nlohmann_json 3 REQUIRED)
endif()

# A static library that scripts/deps cross-builds: tarvik::NAME, from the
# folder of HEADER and the archive libLIBRARY.a, used with DEFINE set and
# linked with what follows.
function(tarvik_cross_built name header library define)
  string(TOUPPER "${name}" upper)
  find_path(${upper}_INCLUDE_DIR ${header} REQUIRED)
  find_library(${upper}_LIBRARY NAMES lib${library}.a ${library} REQUIRED)
  add_library(tarvik::${name} STATIC IMPORTED)
  set_target_properties(tarvik::${name} PROPERTIES
    IMPORTED_LOCATION "${${upper}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${${upper}_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS ${define}
    INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

if(WIN32)
  find_library(ZLIB_STATIC NAMES libz.a z REQUIRED)
  add_library(tarvik::zlib STATIC IMPORTED)
  set_target_properties(tarvik::zlib PROPERTIES IMPORTED_LOCATION "${ZLIB_STATIC}")
  tarvik_cross_built(sodium sodium.h sodium SODIUM_STATIC advapi32)
  tarvik_cross_built(zip zip.h zip ZIP_STATIC tarvik::zlib bcrypt advapi32)
  tarvik_cross_built(lzma lzma.h lzma LZMA_API_STATIC)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
  pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
  find_package(ZLIB REQUIRED)
  find_package(CURL REQUIRED)
  add_library(tarvik::sodium ALIAS PkgConfig::SODIUM)
  add_library(tarvik::zip ALIAS PkgConfig::LIBZIP)
  add_library(tarvik::lzma ALIAS PkgConfig::LZMA)
  add_library(tarvik::zlib ALIAS ZLIB::ZLIB)
endif()

# SHA-256: natively libcrypto, which libcurl brings along anyway; on Windows
# the system's CNG, bound at run time, so nothing to link.
if(WIN32)
  add_library(tarvik::crypto INTERFACE IMPORTED)
else()
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  add_library(tarvik::crypto ALIAS OpenSSL::Crypto)
endif()

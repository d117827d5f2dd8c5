# Cross build for 64-bit Windows with the POSIX-threads flavour of mingw-w64
# (std::thread and std::mutex need it). The libraries cross-built by
# scripts/deps live under TARVIK_DEPS_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)

if(NOT TARVIK_DEPS_PREFIX)
  if(DEFINED ENV{TARVIK_DEPS_CACHE})
    set(TARVIK_DEPS_PREFIX "$ENV{TARVIK_DEPS_CACHE}/mingw64")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(TARVIK_DEPS_PREFIX "$ENV{XDG_CACHE_HOME}/tarvik-edit-deps/mingw64")
  else()
    set(TARVIK_DEPS_PREFIX "$ENV{HOME}/.cache/tarvik-edit-deps/mingw64")
  endif()
endif()
set(TARVIK_DEPS_PREFIX "${TARVIK_DEPS_PREFIX}" CACHE PATH "Cross-built mingw libraries")

set(CMAKE_FIND_ROOT_PATH /usr/${_triple} ${TARVIK_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Svg: nothing links it; its image format plugin reads the program's SVG pictures.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network DBus Multimedia Svg Concurrent Test LinguistTools)
# Qt's test library puts the absolute build and source folders into every test's defines,
# which keeps ccache from sharing objects between clones. Nothing here uses QFINDTESTDATA.
set_target_properties(Qt6::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "QT_TESTLIB_LIB")
find_package(QCoro6 REQUIRED COMPONENTS Core Network DBus)
find_package(Qt6Keychain REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher)
# The cipher library under sqlcipher (its header only): the program tells it not to tear itself
# down at exit.
pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
# libpulse and sqlcipher ask for -D_REENTRANT, which glibc has long ignored. It is dropped so that
# every target compiles with the same definitions and can share one precompiled header.
foreach(_target PkgConfig::SQLCIPHER PkgConfig::PULSE)
  get_target_property(_options ${_target} INTERFACE_COMPILE_OPTIONS)
  if(_options)
    list(REMOVE_ITEM _options "-D_REENTRANT")
    set_target_properties(${_target} PROPERTIES INTERFACE_COMPILE_OPTIONS "${_options}")
  endif()
endforeach()

# PocketSphinx (Debian ships the 5prealpha API on top of sphinxbase). Its pkg-config file
# names include folders that do not exist, so the headers are located directly.
find_path(POCKETSPHINX_INCLUDE_DIR pocketsphinx.h PATH_SUFFIXES pocketsphinx REQUIRED)
find_path(SPHINXBASE_INCLUDE_DIR sphinxbase/cmd_ln.h REQUIRED)
find_library(POCKETSPHINX_LIBRARY pocketsphinx REQUIRED)
find_library(SPHINXBASE_LIBRARY sphinxbase REQUIRED)
pkg_get_variable(POCKETSPHINX_MODEL_DIR pocketsphinx modeldir)
if(NOT POCKETSPHINX_MODEL_DIR)
  set(POCKETSPHINX_MODEL_DIR /usr/share/pocketsphinx/model)
endif()
add_library(orvella_pocketsphinx INTERFACE IMPORTED)
target_include_directories(orvella_pocketsphinx SYSTEM INTERFACE ${POCKETSPHINX_INCLUDE_DIR} ${SPHINXBASE_INCLUDE_DIR})
target_link_libraries(orvella_pocketsphinx INTERFACE ${POCKETSPHINX_LIBRARY} ${SPHINXBASE_LIBRARY})
target_compile_definitions(orvella_pocketsphinx INTERFACE ORVELLA_POCKETSPHINX_MODEL_DIR="${POCKETSPHINX_MODEL_DIR}")
qcoro_enable_coroutines()

# Build identity and support settings. They are build settings on purpose: nothing
# here is a literal in code, and a packager can override each with -D.
set(ORVELLA_PRODUCT_NAME "Orvella" CACHE STRING "Product name shown to the user")
set(ORVELLA_FLAVOUR "production" CACHE STRING "Build flavour: production or qa")
set_property(CACHE ORVELLA_FLAVOUR PROPERTY STRINGS production qa)
set(ORVELLA_BUILD_NUMBER "" CACHE STRING "Build number reported with feedback and diagnostics; empty: unknown")
set(ORVELLA_COPYRIGHT_YEARS "2024-2026" CACHE STRING "Years of the copyright notice")
set(ORVELLA_SUPPORT_EMAIL "support@orvella.app" CACHE STRING "Support e-mail address")
set(ORVELLA_WEBSITE_URL "https://orvella.app" CACHE STRING "Product website")
set(ORVELLA_CONNECTION_HELP_URL "https://orvella.app/help/connect-ai-apps" CACHE STRING "Help page on connecting AI apps to the agent server")
set(ORVELLA_FEEDBACK_ENDPOINT "" CACHE STRING "Feedback endpoint (HTTPS); empty: the build offers no feedback composer")
set(ORVELLA_APPCAST_URL "https://orvella.app/appcast.json" CACHE STRING "Update appcast address")
set(ORVELLA_UPDATE_PUBLIC_KEY "" CACHE STRING "Ed25519 public key (hex) that signs update appcasts")
set(ORVELLA_SUPPORT_PUBLIC_KEY "" CACHE STRING "X25519 public key (hex) of the support team for diagnostics bundles")

# Where the set-up scripts keep what they fetch from the npm registry: outside every build
# folder, so that a new build or a repeated test run needs no network. scripts/common.sh
# chooses the same folder.
if(DEFINED ENV{ORVELLA_DEPENDENCY_CACHE} AND NOT "$ENV{ORVELLA_DEPENDENCY_CACHE}" STREQUAL "")
  set(_dependency_cache "$ENV{ORVELLA_DEPENDENCY_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_dependency_cache "$ENV{XDG_CACHE_HOME}/orvella/dependencies")
else()
  set(_dependency_cache "$ENV{HOME}/.cache/orvella/dependencies")
endif()
set(ORVELLA_DEPENDENCY_CACHE "${_dependency_cache}" CACHE PATH "Folder of the packages fetched from the npm registry")

# Static libraries are thin archives: they name their object files instead of holding copies of
# them. Nothing here installs or ships a static library, and a full copy of every object doubles
# the disk a build takes (the sanitizer build's core library alone is about 200 MB).
foreach(_language C CXX)
  set(CMAKE_${_language}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_language}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

function(orvella_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
endfunction()

# Sanitizers of the project's own code: ORVELLA_SANITIZE holds the -fsanitize list
# ("address,undefined"; ON means that). Any finding ends the program, so a test cannot pass
# over one. GCC's "undefined" leaves out float-cast-overflow, which is added to it.
# ORVELLA_OWN_CODE_FLAGS are compile options of the project's own code that follow the build
# type's (the sanitizer run compiles at -O1 -g1). Both are applied by orvella_own_code_options()
# after the third-party libraries are declared: those are compiled as in every other build,
# so a sanitizer build can take their objects from the compiler cache.
if(ORVELLA_SANITIZE STREQUAL "ON")
  set(ORVELLA_SANITIZE "address,undefined" CACHE STRING "" FORCE)
endif()
function(orvella_own_code_options)
  if(ORVELLA_OWN_CODE_FLAGS)
    add_compile_options(${ORVELLA_OWN_CODE_FLAGS})
  endif()
  if(NOT ORVELLA_SANITIZE OR ORVELLA_SANITIZE STREQUAL "OFF")
    return()
  endif()
  set(_checks "${ORVELLA_SANITIZE}")
  string(REPLACE "," ";" _list "${ORVELLA_SANITIZE}")
  if("undefined" IN_LIST _list AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    string(APPEND _checks ",float-cast-overflow")
  endif()
  add_compile_options(-fsanitize=${_checks} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_checks} -fno-sanitize-recover=all)
endfunction()

# Source files compiled in batches, one translation unit per batch: most of a file's compile time
# goes to the Qt, coroutine and standard library code it shares with its neighbours, so on a
# machine with few cores (and in CI without a compiler cache) a batch of eight builds in a
# fraction of their time apart. The files of a batch share one translation unit, so a name local
# to one file (in its anonymous namespace, or static) must not clash with one of another file of
# its folder. A batch includes its files by their path below `base` (an include folder of the
# target), so the compiler cache knows it again in another checkout. Compiled alone: a file that
# includes its own moc output, and a file with a file-local `log()` or `tr()` helper (many files
# have one, each for its own category or context). A batch size of 0 or 1: each file alone.
set(_orvella_compiled_alone "^#include \"(.*\\.moc|moc_.*\\.cpp)\"|^(static )?(const )?Logger &log\\(\\)|^(static )?QString tr\\(")
function(orvella_unity_batches target base size out_var)
  set(_result)
  set(_batchable)
  foreach(_file IN LISTS ARGN)
    if(_file MATCHES "\\.cpp$" AND size GREATER 1)
      get_filename_component(_absolute ${_file} ABSOLUTE)
      file(RELATIVE_PATH _relative ${base} ${_absolute})
      file(STRINGS ${_absolute} _alone REGEX "${_orvella_compiled_alone}")
      if(NOT _alone AND NOT _relative MATCHES "^\\.\\./")
        list(APPEND _batchable ${_absolute})
        continue()
      endif()
    endif()
    list(APPEND _result ${_file})
  endforeach()
  list(LENGTH _batchable _count)
  set(_first 0)
  set(_index 0)
  while(_first LESS _count)
    list(SUBLIST _batchable ${_first} ${size} _files)
    set(_content "// Made by the build: source files compiled as one translation unit.\n")
    foreach(_file IN LISTS _files)
      file(RELATIVE_PATH _relative ${base} ${_file})
      string(APPEND _content "#include \"${_relative}\"\n")
    endforeach()
    set(_batch ${CMAKE_CURRENT_BINARY_DIR}/batches/${target}_${_index}.cpp)
    file(CONFIGURE OUTPUT ${_batch} CONTENT "${_content}" @ONLY)
    set_source_files_properties(${_files} PROPERTIES HEADER_FILE_ONLY ON)
    list(APPEND _result ${_files} ${_batch})
    math(EXPR _first "${_first} + ${size}")
    math(EXPR _index "${_index} + 1")
  endwhile()
  set(${out_var} ${_result} PARENT_SCOPE)
endfunction()

set(ORVELLA_SOURCE_UNITY_BATCH 8 CACHE STRING "Source files of a folder library compiled together as one translation unit; 0: each alone")

# Adds one library target for a source folder: every .cpp/.h below it, globbed so that a
# new file needs no edit here.
function(orvella_folder_library name)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  orvella_unity_batches(${name} ${PROJECT_SOURCE_DIR}/src "${ORVELLA_SOURCE_UNITY_BATCH}" _sources ${_sources})
  add_library(${name} STATIC ${_sources} ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  orvella_warnings(${name})
endfunction()

# Precompiled Qt headers shared by every target that includes Qt. With GCC every target reuses
# the one header of `orvella_pch` (made by orvella_shared_precompiled_headers()): a precompiled
# header of these is about 170 MB with debug information, and one per target filled gigabytes of
# every build folder and took a compile of its own per target. GCC accepts the shared header
# while a target's own definitions (QT_TESTLIB_LIB and the like) are not used by these headers;
# -Winvalid-pch reports any target it is refused for. Clang keeps one header per target, since it
# refuses a header built with other definitions.
set(_orvella_pch_headers
    <QObject> <QString> <QStringList> <QByteArray> <QVariant> <QHash> <QList> <QDateTime>
    <QJsonObject> <QJsonDocument> <QJsonArray> <QDir> <QFile> <QTimer>
    <memory> <optional> <functional> <vector> <string>)

# Programs are linked with LLVM's linker where it is installed: each test and benchmark program
# links the whole project's static libraries with their debug information, which GNU ld takes
# three to four times the processor time for. ORVELLA_LINKER=default keeps the compiler's own.
set(ORVELLA_LINKER "lld" CACHE STRING "Linker the compiler is asked to use (-fuse-ld=...); default: the compiler's own")
if(ORVELLA_LINKER AND NOT ORVELLA_LINKER STREQUAL "default")
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${ORVELLA_LINKER}" ORVELLA_LINKER_WORKS_${ORVELLA_LINKER})
  if(ORVELLA_LINKER_WORKS_${ORVELLA_LINKER})
    add_link_options(-fuse-ld=${ORVELLA_LINKER})
    # LLVM's linker can place functions in a given order (the program's start-up code together,
    # see src/CMakeLists.txt) when each is compiled into a section of its own. GCC only: Clang 14
    # cannot compile some of our coroutines into sections of their own ("Cannot represent a
    # difference across sections"), and the program is built with GCC.
    if(ORVELLA_LINKER STREQUAL "lld" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      add_compile_options(-ffunction-sections)
      set(ORVELLA_ORDER_FUNCTIONS ON)
    endif()
  else()
    message(STATUS "The ${ORVELLA_LINKER} linker is not available: the compiler's own links the programs")
  endif()
endif()

# The debug information of the programs is linked compressed: the test and benchmark programs each
# carry the whole project's, over 3 GB uncompressed in one build folder. gdb reads it as it is.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_link_options(LINKER:--compress-debug-sections=zlib)
endif()

# A sanitizer build with GCC compiles without precompiled headers: each file took about a quarter
# longer with the shared header than without it there (the instrumentation reaches everything it
# declares).
function(orvella_shared_precompiled_headers)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR ORVELLA_SANITIZE)
    return()
  endif()
  # A build folder made before the header was shared still holds one per target: they are
  # nobody's output any more, so they are removed here rather than left for a clean build.
  file(GLOB _stale ${PROJECT_BINARY_DIR}/src/*/CMakeFiles/*.dir/cmake_pch.hxx.gch
                    ${PROJECT_BINARY_DIR}/tests/CMakeFiles/*.dir/cmake_pch.hxx.gch
                    ${PROJECT_BINARY_DIR}/tests/e2e/CMakeFiles/*.dir/cmake_pch.hxx.gch)
  if(_stale)
    file(REMOVE ${_stale})
  endif()
  add_library(orvella_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_link_libraries(orvella_pch PRIVATE Qt6::Core)
  target_precompile_headers(orvella_pch PRIVATE ${_orvella_pch_headers})
endfunction()

function(orvella_precompiled_headers target)
  if(ORVELLA_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  elseif(TARGET orvella_pch)
    target_precompile_headers(${target} REUSE_FROM orvella_pch)
  else()
    target_precompile_headers(${target} PRIVATE ${_orvella_pch_headers})
  endif()
endfunction()

# Puts a copy of `target` (a helper program or a loadable module the program looks for beside
# itself) beside the test and benchmark programs too, where they look for it.
function(orvella_beside_test_programs target)
  foreach(_folder tests bench)
    if((_folder STREQUAL "tests" AND ORVELLA_BUILD_TESTS) OR (_folder STREQUAL "bench" AND ORVELLA_BUILD_BENCHMARKS))
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/${_folder}
        COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${target}> ${PROJECT_BINARY_DIR}/${_folder}/)
    endif()
  endforeach()
endfunction()

# Generates the recovery-key word list header from Debian's python3-mnemonic, which ships the
# standard English list. The list is read at build time rather than kept in the repository;
# its SHA-256 is pinned because a changed list would make every written recovery key useless.
set(ORVELLA_RECOVERY_WORDLIST "" CACHE FILEPATH "English recovery-key word list (2048 words)")
if(NOT ORVELLA_RECOVERY_WORDLIST)
  find_file(ORVELLA_RECOVERY_WORDLIST_FOUND english.txt
    PATHS /usr/lib/python3/dist-packages/mnemonic/wordlist
          /usr/local/lib/python3/dist-packages/mnemonic/wordlist
    NO_DEFAULT_PATH)
  set(_wordlist "${ORVELLA_RECOVERY_WORDLIST_FOUND}")
else()
  set(_wordlist "${ORVELLA_RECOVERY_WORDLIST}")
endif()
if(NOT _wordlist OR NOT EXISTS "${_wordlist}")
  message(FATAL_ERROR
    "The English recovery-key word list was not found. Install the Debian package "
    "python3-mnemonic (it provides mnemonic/wordlist/english.txt) or pass "
    "-DORVELLA_RECOVERY_WORDLIST=/path/to/english.txt.")
endif()
file(SHA256 "${_wordlist}" _wordlist_sha256)
if(NOT _wordlist_sha256 STREQUAL "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda")
  message(FATAL_ERROR "The recovery-key word list at ${_wordlist} is not the standard English list (SHA-256 ${_wordlist_sha256}).")
endif()
file(STRINGS "${_wordlist}" _words)
list(LENGTH _words _word_count)
if(NOT _word_count EQUAL 2048)
  message(FATAL_ERROR "The recovery-key word list at ${_wordlist} has ${_word_count} words, not 2048.")
endif()
set(_body "")
foreach(_word IN LISTS _words)
  string(APPEND _body "\"${_word}\",\n")
endforeach()
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/src/core/keys/RecoveryWordList.inc"
  CONTENT "// Generated from ${_wordlist}; do not edit.\n${_body}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_wordlist}")

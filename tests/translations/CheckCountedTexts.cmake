# Runs Qt's lupdate over the sources into a copy of the translation file: the copy must come
# out unchanged, so every counted text of the code has its English forms and none is left
# over. Arguments: LUPDATE, SOURCES (folder), TRANSLATION (the .ts file), WORK (a folder).
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
get_filename_component(_name ${TRANSLATION} NAME)
set(_copy ${WORK}/${_name})
configure_file(${TRANSLATION} ${_copy} COPYONLY)
execute_process(COMMAND ${LUPDATE} -pluralonly -locations none -no-obsolete -source-language en -target-language en
                        -silent ${SOURCES} -ts ${_copy}
                RESULT_VARIABLE _result ERROR_VARIABLE _errors)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "lupdate failed (${_result}): ${_errors}")
endif()
file(READ ${_copy} _updated)
file(READ ${TRANSLATION} _committed)
if(NOT _updated STREQUAL _committed)
  string(REGEX MATCHALL "<source>[^<]*</source>\n[^<]*(<comment>[^<]*</comment>\n[^<]*)?<translation type=\"unfinished\"" _missing "${_updated}")
  message(FATAL_ERROR "The counted texts of the code and ${TRANSLATION} differ: run "
                      "`cmake --build <build> --target update_translations` and write the English forms of "
                      "the new ones (numerusform: one, then many).\nWithout forms: ${_missing}")
endif()
message(STATUS "Every counted text has its English forms")

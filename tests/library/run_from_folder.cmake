# Runs the outside program from a folder of its own: the program, the library and the
# libraries it loads are copied there and found there, so that every path the loader and the
# program hold has that folder's length.
#   -DPROGRAM=  -DLIBRARIES=a;b;c (the library first)  -DFOLDER=  [-DEMULATOR=x;y]
file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}")
file(COPY "${PROGRAM}" ${LIBRARIES} DESTINATION "${FOLDER}")
list(GET LIBRARIES 0 library)
get_filename_component(library "${library}" NAME)
get_filename_component(program "${PROGRAM}" NAME)
set(ENV{LD_LIBRARY_PATH} "${FOLDER}")
execute_process(COMMAND ${EMULATOR} "${FOLDER}/${program}" "${FOLDER}/${library}"
  RESULT_VARIABLE result)
if(NOT result STREQUAL "0")
  message(FATAL_ERROR "${FOLDER}/${program} ended with ${result}")
endif()

# A test: every C++ file of the project is as clang-format writes it (make
# format rewrites them). Run as cmake -DSOURCE_DIR=... -DCLANG_FORMAT=... -P.
file(GLOB_RECURSE files
  ${SOURCE_DIR}/common/*.cpp ${SOURCE_DIR}/common/*.h
  ${SOURCE_DIR}/agent/*.cpp ${SOURCE_DIR}/agent/*.h
  ${SOURCE_DIR}/shell/*.cpp ${SOURCE_DIR}/shell/*.h
  ${SOURCE_DIR}/bench/*.cpp ${SOURCE_DIR}/bench/*.h)
list(FILTER files EXCLUDE REGEX "/node_modules/")
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${files} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "these files are not formatted: run make format")
endif()

# libFuzzer targets of the parsers of outside input (agent/fuzz, shell/fuzz).
# They are built when the compiler links -fsanitize=fuzzer (clang-19; g++
# cannot, and clang-14 cannot compile std::expected), which `make test` does
# in a build of its own (build/fuzz, see the Makefile):
#
#   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
#     -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLO_SANITIZE=ON -DQUILLO_TESTS=OFF \
#     -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
#   cmake --build build/fuzz --target fuzz
#   cd build/fuzz && ctest            (replays every target's corpus once)
#
# The flag in CMAKE_CXX_FLAGS gives the libraries coverage counters too;
# without it the fuzzer sees only the target's own file. To fuzz a target for
# a while, give it a scratch folder first (new inputs are written there) and
# its checked-in corpus second:
#
#   build/fuzz/agent/fuzz/json_fuzz -max_total_time=600 /tmp/json agent/fuzz/corpus/json_fuzz
#
# An input that made a target fail goes into its corpus folder, so that every
# later build replays it.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer)
set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
check_cxx_source_compiles([=[
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
]=] QUILLO_HAS_LIBFUZZER)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)

if(QUILLO_HAS_LIBFUZZER)
  add_custom_target(fuzz)
  enable_testing()
endif()

# quillo_fuzz(NAME LIBS... [FLAGS libFuzzer flags...]): program NAME from
# NAME.cpp in the calling folder, and the test fuzz_NAME that runs it once over
# every input of corpus/NAME/ beside it. Nothing happens without libFuzzer.
function(quillo_fuzz name)
  if(NOT QUILLO_HAS_LIBFUZZER)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FLAGS")
  add_executable(${name} ${name}.cpp)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${arg_UNPARSED_ARGUMENTS})
  add_dependencies(fuzz ${name})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name} has no corpus folder ${corpus}")
  endif()
  # -runs=0: run the given inputs and nothing more.
  add_test(NAME fuzz_${name} COMMAND ${name} -runs=0 ${arg_FLAGS} ${corpus})
  set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 300)
endfunction()

# Flags of the lock analysis build (-DMORVATH_THREAD_SAFETY=ON with CC=clang-16
# CXX=clang++-16): every library of the service and main are compiled with clang's
# thread-safety analysis, whose findings are errors; other warnings stay warnings (third-party
# headers warn for reasons of their own). Tests and benchmarks are not built. Nothing is
# optimised or given debug information: the build exists for its diagnostics. libstdc++ 12's
# <expected> is enabled for clang 16 only when __cpp_concepts reports C++20 concepts, which
# clang 16 does not yet do on its own.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "MORVATH_THREAD_SAFETY needs clang (configure with CC=clang-16 CXX=clang++-16)")
endif()
add_compile_options(
  $<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety>
  $<$<COMPILE_LANGUAGE:CXX>:-Werror=thread-safety>
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>
  $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
foreach(lang C CXX)
  foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_${lang}_FLAGS_${config} "-O0")
  endforeach()
endforeach()

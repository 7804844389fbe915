# Flags of the fuzz build (-DMORVATH_FUZZ=ON with CC=clang-16 CXX=clang++-16): every
# library is compiled with libFuzzer's coverage instrumentation and with AddressSanitizer
# and UndefinedBehaviorSanitizer (any report aborts); the fuzz programs of tests/fuzz link
# libFuzzer's driver. libstdc++ 12's <expected> is enabled for clang 16 only when
# __cpp_concepts reports C++20 concepts, which clang 16 does not yet do on its own.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "MORVATH_FUZZ needs clang (configure with CC=clang-16 CXX=clang++-16)")
endif()
add_compile_options(
  -fsanitize=fuzzer-no-link,address,undefined
  -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer
  -gline-tables-only
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>
  $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
add_link_options(-fsanitize=address,undefined)
# Assertions stay on (nlohmann's JSON_ASSERT included): -O2 without NDEBUG, whatever the
# build type.
foreach(lang C CXX)
  foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_${lang}_FLAGS_${config} "-O2")
  endforeach()
endforeach()

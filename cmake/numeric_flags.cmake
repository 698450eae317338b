# Every result of the library is specified to the last bit, so the compiler
# must evaluate each operation exactly as written: no contraction into FMA,
# no fast-math reassociation, in every build type.
add_library(kt_flags INTERFACE)
target_compile_options(kt_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  -ffp-contract=off -fno-fast-math -fno-associative-math -fno-reciprocal-math
  -fvisibility=hidden -fvisibility-inlines-hidden)

if(KT_SANITIZE)
  add_compile_options(-fsanitize=${KT_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KT_SANITIZE})
endif()

# The fuzzers need every target instrumented for coverage (clang only).
option(KT_FUZZ "Build the libFuzzer targets (clang); instruments every target" OFF)
if(KT_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

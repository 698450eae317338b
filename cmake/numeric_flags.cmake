# Every result of the library is specified to the last bit, so the compiler
# must evaluate each operation exactly as written: no contraction into FMA,
# no fast-math reassociation, in every build type.
# A compiler that cannot promise this stops the configure step: the library
# is never built without the guarantee.
add_library(kt_flags INTERFACE)
set(kt_gcc_style_flags
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  -ffp-contract=off -fno-fast-math -fno-associative-math -fno-reciprocal-math)
if(CMAKE_CXX_COMPILER_ID STREQUAL "MSVC")
  # /fp:precise keeps every operation and its order; without /fp:contract it
  # contracts nothing, which MSVC promises from Visual Studio 2022 (17.0,
  # MSVC_VERSION 1930) on.  Earlier versions contract under /fp:precise.
  if(MSVC_VERSION LESS 1930)
    message(FATAL_ERROR "MSVC ${CMAKE_CXX_COMPILER_VERSION} may contract a*b+c into a fused "
                        "multiply-add under /fp:precise, which changes the library's results: "
                        "use Visual Studio 2022 (MSVC 19.30) or later")
  endif()
  string(TOUPPER "${CMAKE_BUILD_TYPE}" kt_build_type)
  if("${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${kt_build_type}}" MATCHES "[/-]fp:(fast|contract)")
    message(FATAL_ERROR "/fp:fast and /fp:contract change the library's results: "
                        "remove them from CMAKE_CXX_FLAGS")
  endif()
  target_compile_options(kt_flags INTERFACE /W4 /permissive- /utf-8 /Zc:__cplusplus /fp:precise)
elseif(CMAKE_CXX_COMPILER_ID MATCHES "^(Clang|AppleClang)$" AND
       CMAKE_CXX_COMPILER_FRONTEND_VARIANT STREQUAL "MSVC")
  # clang-cl: the MSVC driver's options, clang's own through /clang:.
  list(TRANSFORM kt_gcc_style_flags PREPEND "/clang:")
  target_compile_options(kt_flags INTERFACE /fp:precise ${kt_gcc_style_flags})
elseif(CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang|AppleClang)$")
  target_compile_options(kt_flags INTERFACE ${kt_gcc_style_flags}
    -fvisibility=hidden -fvisibility-inlines-hidden)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Clang moves a negation into a product or quotient (-(a*b/c) becomes
    # (-a)*b/c), which is exact for numbers but gives a NaN produced by the
    # division the other sign; GCC keeps the order written.  With the
    # rounding mode treated as dynamic it keeps it too.
    target_compile_options(kt_flags INTERFACE -frounding-math)
  endif()
else()
  message(FATAL_ERROR "C++ compiler ${CMAKE_CXX_COMPILER_ID} is not supported: the build knows "
                      "how to forbid floating-point contraction and reassociation only for GCC, "
                      "Clang and MSVC (Visual Studio 2022 or later), and the library's results "
                      "depend on it")
endif()

if(KT_SANITIZE)
  add_compile_options(-fsanitize=${KT_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KT_SANITIZE})
endif()

# The fuzzers need every target instrumented for coverage (clang only).
option(KT_FUZZ "Build the libFuzzer targets (clang); instruments every target" OFF)
if(KT_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

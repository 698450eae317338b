// The two build marks every deliverable carries, kept where a string-table
// resource would be on other platforms: a section of their own, one
// NUL-terminated "id<TAB>text" entry each.  Nothing reads them at run time.
// The section is .mex_build_marks in ELF, __DATA,mex_build_marks in Mach-O
// (segment and section) and .mexbm under MSVC, whose images keep 8
// characters of a section name.
#define KT_BUILD_MARKS       \
  "100\tMATLAB R11 native\0" \
  "101\tnot inlined"

#if defined(_MSC_VER) && !defined(__clang__)
// The linker drops unreferenced data (/OPT:REF) unless told to keep it.
#pragma section(".mexbm", read)
extern "C" __declspec(allocate(".mexbm")) const char mex_build_marks[] = KT_BUILD_MARKS;
#pragma comment(linker, "/INCLUDE:mex_build_marks")
#else
#if defined(__APPLE__)
#define KT_BUILD_MARKS_SECTION "__DATA,mex_build_marks"
#else
#define KT_BUILD_MARKS_SECTION ".mex_build_marks"
#endif
__attribute__((used, section(KT_BUILD_MARKS_SECTION))) static const char mex_build_marks[] =
    KT_BUILD_MARKS;
#endif

// The two build marks every deliverable carries, kept where a string-table
// resource would be on other platforms: the ELF section .mex_build_marks,
// one NUL-terminated "id<TAB>text" entry each.  Nothing reads them at run time.
__attribute__((used, section(".mex_build_marks"))) static const char mex_build_marks[] =
    "100\tMATLAB R11 native\0"
    "101\tnot inlined";

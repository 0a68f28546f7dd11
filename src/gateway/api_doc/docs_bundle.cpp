// Embeds the reference bundle into read-only data. ZARVEX_DOCS_SCRIPT_FILE is the bundle's
// path, set by the build (which refuses to configure when the file is missing).
#include <cstddef>

#include "gateway/api_doc/docs_page.hpp"

#ifndef ZARVEX_DOCS_SCRIPT_FILE
#error "ZARVEX_DOCS_SCRIPT_FILE must name the reference bundle"
#endif

asm(".section .rodata\n"
    ".balign 16\n"
    ".globl zarvex_docs_script_begin\n"
    ".hidden zarvex_docs_script_begin\n"
    ".globl zarvex_docs_script_end\n"
    ".hidden zarvex_docs_script_end\n"
    "zarvex_docs_script_begin:\n"
    ".incbin \"" ZARVEX_DOCS_SCRIPT_FILE "\"\n"
    "zarvex_docs_script_end:\n"
    ".previous\n");

extern "C" const char zarvex_docs_script_begin[];
extern "C" const char zarvex_docs_script_end[];

namespace zarvex::gateway::api_doc {

std::string_view embedded_docs_script() {
    return {zarvex_docs_script_begin, static_cast<std::size_t>(zarvex_docs_script_end - zarvex_docs_script_begin)};
}

}  // namespace zarvex::gateway::api_doc

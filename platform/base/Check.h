#pragma once

// PYR_DCHECK(cond): an invariant the code relies on, checked in debug builds only. A broken one aborts with where
// and what; in a release build (NDEBUG) the condition is not evaluated, yet what it names still counts as used.
#ifdef NDEBUG
#define PYR_DCHECK(cond) static_cast<void>(sizeof(!(cond)))
#else
#include <cstdio>
#include <cstdlib>

namespace pyr::detail {
[[noreturn]] inline void DcheckFailed(const char* file, int line, const char* condition) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}
}  // namespace pyr::detail

#define PYR_DCHECK(cond) ((cond) ? static_cast<void>(0) : ::pyr::detail::DcheckFailed(__FILE__, __LINE__, #cond))
#endif

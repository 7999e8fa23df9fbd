// The console: post and error as lines in Pd's window, an error line
// pointing at the object it came from.
#include <cstdarg>
#include <cstdio>

#include "internal.h"

namespace mx {

namespace detail {
int vsprintf_bounded(char* dst, size_t size, const char* fmt, va_list ap) { return std::vsnprintf(dst, size, fmt, ap); }
}  // namespace detail

void post(const char* fmt, ...) {
    char line[MAXPDSTRING];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    ::post("%s", line);
}

// An error line in Pd's window that finds the object it came from.
void error(const char* fmt, ...) {
    char line[MAXPDSTRING];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    pd_error(A().current, "%s", line);
}

}  // namespace mx

#pragma once

// Force-included in the fuzz preset's clang build only. Cap'n Proto's string headers drop their
// `const char* == StringPtr` operators under C++20 and count on the compiler to rewrite the
// comparison with the operands reversed. Clang follows the rule that a class declaring a matching
// operator!= gets no reversed operator==, so without these its own headers (capnp/blob.h) do not
// compile; g++ 12 does not apply that rule yet and needs nothing.

#include <kj/string.h>

#if __cpp_impl_three_way_comparison
namespace kj {
inline bool operator==(const char* a, const StringPtr& b) { return b == StringPtr(a); }
inline bool operator!=(const char* a, const StringPtr& b) { return !(b == StringPtr(a)); }
}  // namespace kj
#endif

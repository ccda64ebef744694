// The macro checks again, compiled as C++: providers use the macros from both.
#include "abi_macros.c"

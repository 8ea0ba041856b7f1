/*
 * Backs CoTaskMemAlloc and CoTaskMemFree with the C heap's malloc and free.
 */
#include "capture/dshow.h"

#include <cstdlib>

void* CoTaskMemAlloc(std::size_t bytes) { return std::malloc(bytes); }
void CoTaskMemFree(void* p) { std::free(p); }

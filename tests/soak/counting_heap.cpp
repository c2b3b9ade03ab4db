// The replaced new and delete of counting_heap.h.
#include "counting_heap.h"

#include <cstdlib>
#include <new>

// Each new here ends in malloc and each delete in free. The array forms of new hand over to the
// single-object ones, which do the counting, so an array counts once.
bool counting = false;
uint64_t heapNews = 0;

void* operator new(size_t size) {
    if (counting) ++heapNews;
    // malloc(0) may return null, which would read as a failure here, so a request for 0 bytes asks
    // for 1.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    if (counting) ++heapNews;
    return std::malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return operator new(size, std::nothrow);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

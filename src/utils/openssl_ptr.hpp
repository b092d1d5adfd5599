#pragma once
// Owning pointers for OpenSSL objects: each type with the free function OpenSSL gives it.

#include <memory>

#include <openssl/types.h>

namespace korvane {

template <class T, void (*Free)(T*)>
struct OpensslFree {
    void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using OpensslPtr = std::unique_ptr<T, OpensslFree<T, Free>>;

}  // namespace korvane

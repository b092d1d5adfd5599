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

// A TLS context, freed out of line: headers that hold one need not pull in <openssl/ssl.h>.
struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

}  // namespace korvane

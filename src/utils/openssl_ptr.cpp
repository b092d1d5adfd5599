/*
 * Releases one reference; OpenSSL frees the context when none is left.
 */
#include "utils/openssl_ptr.hpp"

#include <openssl/ssl.h>

namespace korvane {

void SslCtxFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

}  // namespace korvane

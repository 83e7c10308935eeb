/*
 * SilentHost refuses every random request: seeding, uniform draws and normal draws each throw
 * RuntimeError, so none of them yields a value.
 */
#include "qx/host.hpp"

#include "qx/errors.hpp"

namespace qx {

void SilentHost::random_seed(std::uint32_t) {
    throw RuntimeError("no random source is available in this context");
}

// The requested length is ignored, since the call throws before building any vector.
Vec SilentHost::random_uniform(Index) {
    throw RuntimeError("no random source is available in this context");
}

Vec SilentHost::random_normal(Index) {
    throw RuntimeError("no random source is available in this context");
}

}  // namespace qx

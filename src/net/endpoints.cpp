/*
 * Builds the endpoint set compiled into the client from its build settings.
 */
#include "net/endpoints.h"

#include "velmora/build_config.h"

namespace velmora {

Endpoints Endpoints::builtIn() {
    // The last member is left empty rather than taken from the build.
    return Endpoints{build::kCompatServer, build::kClientRawBase, build::kClientArchiveUrl, {}};
}

}  // namespace velmora

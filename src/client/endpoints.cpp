#include "client/endpoints.h"

#include "client/build_config.h"

namespace velmora::client {

Endpoints Endpoints::builtIn() {
    return Endpoints{build::kCompatServer, build::kClientRawBase, build::kClientArchiveUrl, {}, {},
                     build::kPublisherKey};
}

}  // namespace velmora::client

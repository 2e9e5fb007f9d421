#include "client/endpoints.h"

#include "client/build_config.h"

namespace velmora::client {

Endpoints Endpoints::builtIn() {
    return Endpoints{build::kCompatServer,    build::kClientRawBase, build::kClientArchiveUrl, {}, {},
                     std::chrono::seconds(3), build::kPublisherKey};
}

}  // namespace velmora::client

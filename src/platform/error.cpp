/*
 * Builds Error values whose description joins an action, the quoted path and the system's text for
 * the code.
 */
#include "platform/error.h"

namespace velmora::platform {

Error makeError(std::error_code code, const std::string& what, const std::string& path) {
    return Error{code, what + " '" + path + "': " + code.message()};
}

Error makeErrnoError(int errnoValue, const std::string& what, const std::string& path) {
    return makeError(std::error_code(errnoValue, std::generic_category()), what, path);
}

}  // namespace velmora::platform

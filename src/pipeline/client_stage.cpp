#include "pipeline/run_context.h"

namespace velmora::pipeline {

bool updateClient(RunContext& run) {
    run.report(-1, 100, "Checking client version");
    return true;
}

}  // namespace velmora::pipeline

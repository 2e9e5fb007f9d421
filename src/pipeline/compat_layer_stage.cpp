#include "pipeline/run_context.h"

namespace velmora::pipeline {

bool updateCompatLayer(RunContext& run) {
    run.report(-1, 100, "Checking compatibility layer version");
    run.createBatch();
    return true;
}

}  // namespace velmora::pipeline

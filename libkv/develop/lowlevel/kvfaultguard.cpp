/*
 * Gives the fault guard's non-template members their out-of-line definitions.
 */
#include "kvfaultguard.h"

SEH_HANDLER::SEH_HANDLER() = default;

SEH_HANDLER::~SEH_HANDLER() = default;

void SEH_HANDLER::OnException(const KVFaultRecord&) {}
